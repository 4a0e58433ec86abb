// The pre-passes of a scene job.  The photon pre-pass: point lights over square mirrors
// (reflAmount 1) under a diffuse ceiling, rendered in-process with caustics
// on.  A photon is stored only where it arrives from a surface, so every
// stored photon came off a mirror: its power is the light's R x 4 pi over
// the cells of its share, and its count fits the mirror's solid angle from
// the light (numpy's closed form, scipy's binomial test).  Lights share the
// render's photon count by their power; a light of negative radiance gets
// none; caustics off trace nothing; an abort leaves the map for the next
// frame to build again.  Mesh lights, which photons leave by the same
// sampling, pick points of their meshes by area.  The irradiance pre-pass
// leaves, with the "icpf" channel on, one pass file per row and level whose
// names and lines a Python reader checks against the staggered pattern it
// works out itself.  Network slave passes: two slave processes of this
// program, each assigned half the buckets by a test's network layer, write
// the bucket files of a one-process render into one shared slot folder.
// Bake jobs: a UV bake writes exactly the texels inside its UV triangles
// (shapely), the later of two overlapping triangles winning, leaves those a
// checker's stencil cuts unwritten (numpy), and its colour of a lit plane
// follows the irradiance (numpy); a layer bake bakes the UV square of its
// UDIM tile over its image's width and height, and its channel selectors
// that name no component keep the image's alpha or make it 1.  A UV bake
// grows its borders from an alpha output, its own or a temporary one, and
// saves its outputs as a frame does (PIL); it bakes the world positions of
// moved surfaces, and from a bake distance the point its rays meet first,
// and it renders the scene at the job's time.
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <brevik/db.h>
#include <brevik/gstring.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <orvan/bucket.h>
#include <orvan/rdriver.h>
#include <orvan/rsrv.h>
#include <orvan/session.h>
#include <talmor/eval.h>
#include <talmor/item.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "../../talmor/raytrace/raytrace_private.h"
#include "../../kaleidora/client.h"
#include "faultinject.h"
#include "headless.h"
#include "lightcaches.h"
#include "lightpath.h"
#include "pyoracle.h"
#include "recordjob.h"
#include "testfiles.h"
#include "testframe.h"

namespace {


class PhotonPassTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_NE(getcwd(startFolder, sizeof startFolder), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    global = orvan_Startup(KaleidoraClientObject(), 0x100);  // the program's client loads its scene files
    ASSERT_NE(global, nullptr);
    funcs = RenderServiceFuncs();
    RenderSetFrameDir(dir.path().c_str());
    // The frame's photon map, read at the frame's end while it lives.
    job.atFrameEnd = [this] {
      photons.clear();
      rebuild = PhotonPassRebuildForTest();
      map = PhotonPassMapForTest();
      inner = map ? map->lastInner : -1;
      for (int32_t i = 1; map && i <= PhotonMapNumPhotons(map); i++)
        photons.push_back(map->photons[i]);
    };
  }
  void TearDown() override {
    XObjectRelease(job.item);
    job.item = nullptr;
    SessionTest::TearDown();
    // The program's client leaves the global clean-up to the program (feature flag 0x100).
    GlobalListCleanup();
    if (startFolder[0]) {
      EXPECT_EQ(chdir(startFolder), 0);
    }
  }
  // Renders the scene of the lights (x, radiance) in-process; false when it failed
  // (with aborted set, when it did not end in an abort).
  bool Render(int total, int caustics, const std::vector<std::pair<double, double>> &lights,
              bool aborted = false) {
    const std::string path = dir.Path("photons.ovx");
    std::string args = std::to_string(total) + " " + std::to_string(caustics);
    for (const auto &l : lights)
      args += " " + std::to_string(l.first) + " " + std::to_string(l.second);
    CineItem *render = Load("photonscene.py", path, args);
    if (!render)
      return false;
    XObjectRelease(job.item);
    job.item = CineItemToExport(render);
    job.action = CineActionName(CineActionGetDefault(scene, CINE_ACTION_EDIT));
    const int32_t started = funcs->RSrv_Start(job.Object());
    EXPECT_EQ(started, aborted ? (int32_t)RSRV_ABORTED : 0);
    return started == (aborted ? (int32_t)RSRV_ABORTED : 0);
  }
  // Gives the scene's render output i the effect (its channel 4) in the setup action.
  void SetOutputEffect(int32_t i, const char *effect) {
    CineItem *out = CineItemByIndex(scene, CineLookupType("renderOutput"), i);
    ASSERT_NE(out, nullptr);
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    EXPECT_EQ(Catch([&] { CineActionSetString(CineActionGetDefault(scene, CINE_ACTION_SETUP), out, 4, effect); }), 0);
    UndoBlock_End();
  }
  // A layer bake's values (LayerBake): its effect, UDIM tile and channel
  // selectors, the effect given to the scene's two outputs (null: as loaded)
  // and the image's pixels before it (null: as created).
  struct LayerBakeJob {
    const char *effect = "shade.color";
    int32_t tile = 1001, source = 0, destination = 0;
    const char *sceneOutputs = nullptr;
    const float *before = nullptr;
  };
  // Bakes the bake scene of args (bakescene.py) into a new float image of
  // width x height through a layer bake (kind 5) of its material: the image
  // (the caller's reference), or null (a test failure).
  Image LayerBake(const std::string &args, int32_t width, int32_t height, const LayerBakeJob &values) {
    CineItem *render = Load("bakescene.py", dir.Path("layerbake.ovx"), args);
    CineItem *material = render ? CineItemByIndex(scene, CineLookupType("advancedMaterial"), 0) : nullptr;
    Image image = nullptr;
    XObject writable = nullptr;
    if (!material || Catch([&] {
          image = ImageCreate(IMAGE_RGBAFP, width, height);
          if (values.before)
            writable = ImageToWritable(image);
        }) != 0) {
      ADD_FAILURE() << "no material or image";
      return nullptr;
    }
    for (int32_t y = 0; writable && y < height; y++)
      for (int32_t x = 0; x < width; x++)
        ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, values.before);
    XObjectRelease(writable);
    for (int i = 0; values.sceneOutputs && i < 2; i++)
      SetOutputEffect(i, values.sceneOutputs);
    RecordingJob bake;
    bake.item = CineItemToExport(render);
    bake.action = CineActionName(CineActionGetDefault(scene, CINE_ACTION_EDIT));
    bake.kind = 5;
    bake.bakeUVMap = "Texture";
    bake.bakeEffect = values.effect;
    bake.bakeLayer = CineItemToExport(material);
    bake.bakeImage = (XObject)image;
    bake.bakeTile = values.tile;
    bake.bakeSource = values.source;
    bake.bakeDestination = values.destination;
    EXPECT_EQ(funcs->RSrv_Start(bake.Object()), 0);
    XObjectRelease(bake.item);
    XObjectRelease(bake.bakeLayer);
    bake.item = bake.bakeLayer = bake.bakeImage = nullptr;
    return image;
  }
  // Makes the fixture's job a UV bake (kind 4) of the render item through the map "Texture".
  void MakeUVBakeJob(CineItem *render) {
    XObjectRelease(job.item);
    job.item = CineItemToExport(render);
    job.action = CineActionName(CineActionGetDefault(scene, CINE_ACTION_EDIT));
    job.kind = 4;
    job.bakeUVMap = "Texture";
  }
  // Records at the frame's end the first output's colour (3 floats a texel) into
  // world and the second's first value into alpha, texel by texel, row by row,
  // over side x side texels.
  void RecordBake(int side, std::vector<float> *alpha, std::vector<float> *world) {
    job.atFrameEnd = [side, alpha, world] {
      XObject p = RSrvOutputBufferForTest(0), a = RSrvOutputBufferForTest(1);
      if (!p || !a)
        return;
      for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
          alpha->push_back(RenderBufferPixel(a, x, y)[0]);
          const float *w = RenderBufferPixel(p, x, y);
          world->insert(world->end(), w, w + 3);
        }
    };
  }
  // Writes the scene file path with the generator of the tests' support (its
  // arguments after the scripts folder and path) and loads it in-process:
  // the scene's render item, or null (a test failure) when either step failed.
  CineItem *Load(const char *generator, const std::string &path, const std::string &args) {
    const std::string made =
        RunCommand("/usr/bin/python3 '" + SourcePath("orvan/tests/support/") + generator + "' '" +
                   SourcePath("scripts") + "' '" + path + "' " + args);
    if (made != "ok\n") {
      ADD_FAILURE() << "scene: " << made;
      return nullptr;
    }
    scene = nullptr;
    PortProcessQueued();  // the servers of the start-up settle before the loader is looked for
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    KxResult rc = Catch([&] { scene = CinemaRawLoad(path.c_str(), nullptr, nullptr); });
    UndoBlock_End();
    if (rc != 0 || !scene) {
      ADD_FAILURE() << "load " << std::hex << rc;
      return nullptr;
    }
    CineItem *render = CinemaAnyItem(scene, RenderPolyType());
    if (!render)
      ADD_FAILURE() << "no render item";
    return render;
  }
  // Renders the irradiance scene with levels first to last into the bucket
  // folder, with the render item's switches "irrCache", "radCache" and
  // "globEnable" as given.
  bool RenderIrradiance(int first, int last, const std::string &buckets, int irrCache = 1, int radCache = 0,
                        int gi = 1) {
    CineItem *render = Load("irrscene.py", dir.Path("irradiance.ovx"),
                            std::to_string(first) + " " + std::to_string(last) + " " + std::to_string(irrCache) +
                                " " + std::to_string(radCache) + " " + std::to_string(gi));
    if (!render)
      return false;
    RenderSetBucketDir(buckets.c_str());
    XObjectRelease(job.item);
    job.item = CineItemToExport(render);
    job.action = CineActionName(CineActionGetDefault(scene, CINE_ACTION_EDIT));
    const int32_t started = funcs->RSrv_Start(job.Object());
    EXPECT_EQ(started, 0);
    return started == 0;
  }
  // The stored photons of the last frame (position and power), as its end saw them.
  std::vector<Photon> Stored() const { return photons; }
  int Statuses(const char *prefix) const {
    int n = 0;
    for (const std::string &s : job.statuses)
      n += s.rfind(prefix, 0) == 0;
    return n;
  }
  char startFolder[PATH_MAX] = "";
  Cinema *scene = nullptr;  // the last scene loaded
  const RenderJobFuncs *funcs = nullptr;
  RecordingJob job;
  std::vector<Photon> photons;
  PhotonMap *map = nullptr;
  int32_t rebuild = -1, inner = -1;  // the rebuild flag and the map's balance at the frame's end
};

// The cells a point light's share n walks (strata x per-stratum count) and the
// power of each photon of radiance R: R x 4 pi / cells.
const char *const kOracle = R"(
import sys, math
import numpy as np
from scipy import stats
v = [float(x) for x in sys.stdin.read().split()]
total, stored, R = int(v[0]), int(v[1]), v[2]
def cells(n):
    strata = max(1, int(math.floor(math.sqrt(n / math.pi) + 0.5)))
    return strata * int(math.floor(n / strata + 0.5))
c = cells(total)
a = b = 0.5; h = 1.0
omega = 4 * math.atan(a * b / (h * math.sqrt(a * a + b * b + h * h)))
print(R * 4 * math.pi / c, stats.binomtest(stored, c, omega / (4 * math.pi)).pvalue, c * omega / (4 * math.pi))
)";

// One engine session (the program's client starts once in a process) for the
// three parts: the mirror's photons, the shares of several lights, and an
// abort.
//
// The mirror: every stored photon lies on the ceiling inside the mirror's
// reflection of the light and carries R x 4 pi / cells, and their count fits
// the mirror's solid angle.
//
// The shares: two lights of radiance 1 : 3 and 10,000 photons get 2,500 and
// 7,500 (read from their photons' powers); three equal lights and 1,000
// photons 333 each; a light of negative radiance beside two others none (the
// shares are of the sum of the lights' magnitudes: the others keep 333 each);
// caustics off: nothing traced, no light reported.
//
// An abort while a light's pool emits: the pool is waited for, the map is
// not balanced and stays to be built again.
TEST_F(PhotonPassTest, TheMirrorsPhotonsTheLightsSharesAndAnAbort) {
  {
    SCOPED_TRACE("mirror");
    ASSERT_TRUE(Render(20000, 1, {{0.0, 2.0}}));
    const std::vector<Photon> photons = Stored();
    std::string input;
    const double row[3] = {20000, (double)photons.size(), 2.0};
    AppendNumbers(&input, row, 3);
    const std::vector<double> want = RunPythonOracle(kOracle, input);
    ASSERT_EQ(want.size(), 3u);
    EXPECT_GT(want[1], 0.001) << photons.size() << " stored, " << want[2] << " expected";
    EXPECT_GT(photons.size(), 500u);
    for (const Photon &p : photons) {
      // On the ceiling, inside the mirror's reflection of the light (three times the square).
      EXPECT_NEAR(p.position[1], 2.0f, 1e-3);
      EXPECT_LE(fabsf(p.position[0]), 1.5f + 1e-3f);
      EXPECT_LE(fabsf(p.position[2]), 1.5f + 1e-3f);
      for (int k = 0; k < 3; k++)
        EXPECT_NEAR(p.power[k], want[0], 1e-5 * want[0]);
      if (HasFailure())
        break;
    }
    EXPECT_EQ(rebuild, 1);  // the next frame builds its map anew (no walk)
    EXPECT_GT(inner, 0);    // balanced
    EXPECT_EQ(Statuses("tracingPhotonsFromLight 1/1"), 1);
  }
  {
    SCOPED_TRACE("shares");
    struct Case {
      int total, caustics;
      std::vector<std::pair<double, double>> lights;
      std::vector<int> shares;  // per light, 0 for none
    } cases[] = {
        {10000, 1, {{-4, 1.0}, {4, 3.0}}, {2500, 7500}},
        {1000, 1, {{-4, 1.0}, {0, 1.0}, {4, 1.0}}, {333, 333, 333}},
        {1000, 1, {{-4, 1.0}, {0, -1.0}, {4, 1.0}}, {333, 0, 333}},
        {1000, 0, {{-4, 1.0}, {4, 1.0}}, {0, 0}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.total) + " " + std::to_string(c.lights.size()));
      job.statuses.clear();
      ASSERT_TRUE(Render(c.total, c.caustics, c.lights));
      std::map<int, std::vector<float>> powers;  // by light, the photons on the ceiling over its mirror
      for (const Photon &p : Stored())
        for (size_t i = 0; i < c.lights.size(); i++)
          if (fabs(p.position[0] - c.lights[i].first) < 1.6)
            powers[(int)i].push_back(p.power[0]);
      int reported = 0;
      for (size_t i = 0; i < c.lights.size(); i++) {
        SCOPED_TRACE(i);
        const int n = c.shares[i];
        reported += n > 0;
        if (n == 0) {
          EXPECT_TRUE(powers[(int)i].empty());
          continue;
        }
        ASSERT_FALSE(powers[(int)i].empty());
        std::string input;
        const double row[3] = {(double)n, 0, c.lights[i].second};
        AppendNumbers(&input, row, 3);
        const std::vector<double> want = RunPythonOracle(kOracle, input);
        ASSERT_EQ(want.size(), 3u);
        for (float p : powers[(int)i])
          EXPECT_NEAR(p, want[0], 1e-5 * want[0]);
      }
      EXPECT_EQ(Statuses("tracingPhotonsFromLight"), reported);
    }
  }
  {
    SCOPED_TRACE("abort");
    job.abortAtProgress = 0;
    EXPECT_TRUE(Render(2000000, 1, {{0.0, 1.0}}, true));
    EXPECT_EQ(rebuild, 1);
    EXPECT_EQ(inner, 0);  // never balanced
    EXPECT_GE(job.progressReports, 1);
    // Cut short.  The abort is seen at the first progress poll, 63 ms in,
    // and how many photons the workers trace by then follows the machine's
    // speed and processor count (about 5 % of them on 15 processors): the
    // bound is half, ten times that, not a rate.
    EXPECT_LT(photons.size(), 2000000u / 2);
  }
}


// Reads the OBJ file named on the first line with tinyobjloader and, for the
// counts of mesh A's triangles on the second, prints numpy's areas of its
// four triangles and scipy's chi-square p-value of the counts against them.
const char *const kAreaFit = R"(
import sys
import numpy as np
import tinyobjloader
from scipy import stats
obj, counts = sys.stdin.readline().strip(), np.array(sys.stdin.readline().split(), float)
reader = tinyobjloader.ObjReader()
assert reader.ParseFromFile(obj)
v = np.array(reader.GetAttrib().vertices).reshape(-1, 3)
shape = [s for s in reader.GetShapes() if s.name == "A"][0]
t = v[[i.vertex_index for i in shape.mesh.indices]].reshape(-1, 3, 3)
area = 0.5 * np.linalg.norm(np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0]), axis=1)
print(*area, stats.chisquare(counts, counts.sum() * area / area.sum()).pvalue)
)";

// A mesh light samples its mesh in proportion to area, through the light
// interface once the frame's light and geometry caches are built: 10^5
// draws per triangle of mesh A fit numpy's areas (scipy's chi-square), and
// each point lies on its triangle; of mesh B, whose first and last
// triangles have no area, no draw of 10^6 (u = 0 and 1 among them) is NaN
// or falls on either.  The density the light reports for a drawn point is
// the one it draws by, per solid angle: seen from a point above mesh A,
// 1 / density averaged over its draws is the solid angle the mesh subtends
// there (numpy, by Van Oosterom and Strackee's formula for each triangle).
// Multiple importance sampling weighs a path that meets the light by that
// same density, so the two weights of a light point sum to 1 only then.
const char *const kSolidAngle = R"(
import sys
import numpy as np
m = np.array(sys.stdin.read().split(), float).reshape(-1, 3)
t = np.array([[(3 * k, 0, 0), (3 * k + b, 0, 0), (3 * k, h, 0)]
              for k, (b, h) in enumerate([(1, 1), (2, 1), (0.5, 0.5), (2, 2)])], float)
out = []
for p in m:
    total = 0.0
    for tri in t:
        a, b, c = tri - p
        la, lb, lc = np.linalg.norm(a), np.linalg.norm(b), np.linalg.norm(c)
        num = abs(a @ np.cross(b, c))
        den = la * lb * lc + (a @ b) * lc + (a @ c) * lb + (b @ c) * la
        total += 2 * np.arctan2(num, den)
    out.append(total)
print(*out)
)";

TEST_F(PhotonPassTest, AMeshLightSamplesItsTrianglesByArea) {
  const std::string obj = dir.Path("triangles.obj");
  CineItem *render = Load("meshlightscene.py", dir.Path("meshlights.ovx"), "'" + obj + "'");
  ASSERT_NE(render, nullptr);
  TxCon *context = nullptr;
  Tableau *t = nullptr;
  ASSERT_EQ(Catch([&] {
              const double offsets[2] = {0.0, 0.0};
              context = TxConCreate(render, CineActionGetDefault(scene, CINE_ACTION_EDIT));
              TxConSetMultiples(context, 1, offsets);
              TxConSetFrame(context, 0.0);
              t = TxConUpdate(context, 0);
            }),
            0);
  ASSERT_NE(t, nullptr);
  {
    LightCaches caches(t);
    XObject light[2] = {nullptr, nullptr};
    for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_LIGHT); i++) {
      TableauElt *e = TableauEltByIndex(t, TABLEAU_LIGHT, i);
      const char *name = CineItemName(TableauEltItem(e));
      if (name && !strcmp(name, "Light A"))
        light[0] = TableauEltInterface(e);
      else if (name && !strcmp(name, "Light B"))
        light[1] = TableauEltInterface(e);
    }
    ASSERT_TRUE(light[0] && light[1]);
    TableauElt *elementA = nullptr;
    for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_LIGHT); i++)
      if (TableauEltInterface(TableauEltByIndex(t, TABLEAU_LIGHT, i)) == light[0])
        elementA = TableauEltByIndex(t, TABLEAU_LIGHT, i);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return (float)((state >> 40) * (1.0 / 16777216.0));
    };
    // The point of light l at (u, v): its local offset; false when the call failed.
    auto sample = [&](int l, float u, float v, float local[3]) {
      const float reference[3] = {0, 0, 0};
      float point[3], normal[3];
      return TBX_CALL(TBXLIGHT, TbxLight, light[l], Sample)(light[l], u, v, reference, point, local,
                                                             normal, 0.0f) == 0;
    };
    {
      SCOPED_TRACE("unequal triangles");
      double counts[4] = {0, 0, 0, 0};
      int off = 0;
      for (int i = 0; i < 400000; i++) {
        float local[3];
        ASSERT_TRUE(sample(0, next(), next(), local));
        const int k = (int)floorf(local[0] / 3.0f);
        const float x = local[0] - 3.0f * (float)k;
        // Inside triangle k: (0, 0), (b, 0), (0, h) with the sizes the generator gave it.
        const float b[4] = {1.0f, 2.0f, 0.5f, 2.0f}, h[4] = {1.0f, 1.0f, 0.5f, 2.0f};
        if (k < 0 || k > 3 || local[2] != 0.0f || x < -1e-5f || local[1] < -1e-5f ||
            x / b[k] + local[1] / h[k] > 1.0f + 1e-5f) {
          off++;
          continue;
        }
        counts[k]++;
      }
      EXPECT_EQ(off, 0);
      const std::string input = obj + "\n" + std::to_string((long)counts[0]) + " " +
                                std::to_string((long)counts[1]) + " " + std::to_string((long)counts[2]) +
                                " " + std::to_string((long)counts[3]) + "\n";
      const std::vector<double> fit = RunPythonOracle(kAreaFit, input);
      ASSERT_EQ(fit.size(), 5u);
      EXPECT_GT(fit[4], 0.001) << counts[0] << " " << counts[1] << " " << counts[2] << " " << counts[3];
      EXPECT_DOUBLE_EQ(fit[0] + fit[1] + fit[2] + fit[3], 3.625);  // the generator's sizes
    }
    {
      SCOPED_TRACE("triangles of no area at both ends");
      int bad = 0;
      for (int i = 0; i < 1000000 && bad < 10; i++) {
        const float u = i == 0 ? 0.0f : i == 1 ? 1.0f : next(), v = i < 2 ? 0.5f : next();
        float local[3];
        ASSERT_TRUE(sample(1, u, v, local));
        if (!(isfinite(local[0]) && isfinite(local[1]) && isfinite(local[2])) || local[0] < 2.5f || local[0] > 8.5f) {
          ADD_FAILURE() << "u " << u << " v " << v << ": " << local[0] << " " << local[1] << " " << local[2];
          bad++;
        }
      }
    }
    {
      SCOPED_TRACE("the density of a drawn point, per solid angle");
      XObject type = VTypeAllocate("sample"), slice = nullptr;
      ASSERT_NE(type, nullptr);
      for (const char *p : {"light.source", "light.color", "light.quality"})
        VTypeAddPacket(type, p, VTYPE_WRITE | VTYPE_READ);
      ASSERT_EQ(Catch([&] { VTypeMerge(type, RenderSampleVType()); }), 0);
      XObject shader = TableauEltShader(elementA);
      ASSERT_NE(shader, nullptr);
      ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type, nullptr, &slice), 0);
      GV *vector = GVCreate("sample", type, 0);
      ASSERT_NE(vector, nullptr);
      LightSourcePacket *src = (LightSourcePacket *)GVPacket(vector, VPacketOffset("sample", "light.source"),
                                                             GV_READ | GV_WRITE);
      LightColorPacket *col = (LightColorPacket *)GVPacket(vector, VPacketOffset("sample", "light.color"),
                                                           GV_READ | GV_WRITE);
      // Points above mesh A, near it and far, over a triangle and beside them all.
      const double above[4][3] = {{1.0, 0.5, 0.4}, {4.0, 0.4, 1.5}, {6.0, 1.0, 3.0}, {-2.0, 3.0, 0.8}};
      std::string input;
      std::vector<double> got;
      for (const auto &p : above) {
        AppendNumbers(&input, p, 3);
        const int n = 256;  // n x n stratified draws
        double sum = 0;
        for (int i = 0; i < n * n; i++) {
          const float u = ((float)(i % n) + next()) / (float)n, v = ((float)(i / n) + next()) / (float)n;
          const float reference[3] = {0, 0, 0};
          float point[3], local[3], normal[3];
          ASSERT_EQ(TBX_CALL(TBXLIGHT, TbxLight, light[0], Sample)(light[0], u, v, reference, point, local,
                                                                    normal, 0.0f),
                    0);
          SetLightPath(src, col, point, normal, p);
          ASSERT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, vector), 0);
          ASSERT_GT(col->density, 0.0f);
          sum += 1.0 / col->density;
        }
        got.push_back(sum / (n * n));
      }
      const std::vector<double> want = RunPythonOracle(kSolidAngle, input);
      ASSERT_EQ(want.size(), got.size());
      for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(got[i], want[i], 0.02 * want[i]) << i;
      GVDestroy(vector);
      XObjectRelease(slice);
      XObjectRelease(type);
    }
  }
  EXPECT_EQ(Catch([&] { TxConDestroy(context); }), 0);
}

// Reads the pass files "icpf%02d_%05d.tmp" of the folder on the first input
// line for the levels first to last of a width x height frame, and works out
// which pixels each level samples: every 4s-th pixel of every s-th row (s =
// 2^(j - 1)), from 2s on the rows that share a bit with s, none sampled by an
// earlier level.  Prints the problems found, the files, the pixels listed, and
// how many of them hit (four numbers) and missed (a column alone).
const char *const kPassFiles = R"(
import sys, os, re
folder = sys.stdin.readline().strip()
first, last, width, height = [int(v) for v in sys.stdin.readline().split()]
problems, sampled, hits, misses, seen = 0, set(), 0, 0, set()
want = set()
for j in range(first, last - 1, -1):
    s = 2 ** (j - 1)
    for y in range(0, height, s):
        name = "icpf%02d_%05d.tmp" % (s, y)
        want.add(name)
        cols = [x for x in range((2 * s if y & s else 0), width, 4 * s) if (x, y) not in sampled]
        try:
            lines = open(os.path.join(folder, name)).read().split("\n")
        except OSError:
            problems += 1
            continue
        if lines[-2:] != [";", ""]:
            problems += 1
        got = []
        for line in lines[:-2]:
            f = line.split(" ")
            if len(f) == 4 and all(re.fullmatch(r"-?\d+\.\d{4}", v) for v in f[1:]):
                hits += 1
                if y < height // 2:
                    problems += 1
            elif len(f) == 1:
                misses += 1
                if y >= 3 * height // 4:
                    problems += 1
            else:
                problems += 1
            got.append(int(f[0]))
        if got != cols:
            problems += 1
        sampled.update((x, y) for x in got)
files = set(n for n in os.listdir(folder) if n.startswith("icpf"))
problems += len(files ^ want)
print(problems, len(files), len(sampled), hits, misses)
)";

// The irradiance pre-pass of levels 4 to 1 over a 64 x 16 frame whose upper
// half sees the sky: with "icpf" on, every row of every level leaves its pass
// file, listing exactly the pixels of the staggered pattern that no earlier
// level took (level 4: row 0 at 0 and 32, row 8 at 16 and 48), hits with
// their colour and misses alone, and the job hears of each level; with the
// channel off no file is made.  Levels 6 to 1 write the spacings 1 to 32, and
// the frame's clean-up deletes every one of them.
TEST_F(PhotonPassTest, TheIrradiancePrepassSamplesItsStaggeredGridAndCleansUp) {
  ScratchDir buckets("irrbuckets");
  auto listed = [&](int first, int last) {
    std::string input = buckets.path() + "\n";
    const double row[4] = {(double)first, (double)last, 64, 16};
    AppendNumbers(&input, row, 4);
    return RunPythonOracle(kPassFiles, input);
  };
  auto passFiles = [&] {
    int n = 0;
    DIR *d = opendir(buckets.path().c_str());
    for (struct dirent *e; d && (e = readdir(d));)
      n += strncmp(e->d_name, "icpf", 4) == 0;
    if (d)
      closedir(d);
    return n;
  };
  DBselect("icpf", 1);
  BucketChannelsResetForTest();
  {
    SCOPED_TRACE("levels 4 to 1");
    job.statuses.clear();
    ASSERT_TRUE(RenderIrradiance(4, 1, buckets.path()));
    const std::vector<double> got = listed(4, 1);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], 0) << "problems";
    EXPECT_EQ(got[1], 2 + 4 + 8 + 16);          // files: the rows of each level
    EXPECT_EQ(got[2], 64 * 16 / 4);              // a quarter of the pixels, each once
    EXPECT_GT(got[3], 0);
    EXPECT_GT(got[4], 0);
    for (int k = 1; k <= 4; k++)
      EXPECT_EQ(Statuses(("computingIrradiancePrepass:" + std::to_string(k) + "/4").c_str()), 1);
    RenderTempFilesDelete();
    EXPECT_EQ(passFiles(), 0);
  }
  {
    SCOPED_TRACE("levels 6 to 1");
    ASSERT_TRUE(RenderIrradiance(6, 1, buckets.path()));
    const std::vector<double> got = listed(6, 1);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], 0) << "problems";
    EXPECT_EQ(got[1], 1 + 1 + 2 + 4 + 8 + 16);
    RenderTempFilesDelete();
    EXPECT_EQ(passFiles(), 0);
  }
  DBselect("icpf", 0);
  BucketChannelsResetForTest();
  {
    SCOPED_TRACE("channel off");
    ASSERT_TRUE(RenderIrradiance(4, 1, buckets.path()));
    EXPECT_EQ(passFiles(), 0);
  }
}

// The frame makes its irradiance cache, and runs the pre-pass that fills it,
// when the render item's "irrCache" and "globEnable" are both on; the
// internal "radCache" switch has no say in it.  The values the pre-pass
// created are counted in the frame's statistics.
TEST_F(PhotonPassTest, TheIrradianceCacheFollowsItsOwnSwitchAndGlobalIllumination) {
  ScratchDir buckets("irrswitch");
  struct Case {
    int irrCache, radCache, gi;
    bool cached;
  } cases[] = {{1, 0, 1, true}, {1, 1, 1, true}, {0, 1, 1, false}, {0, 0, 1, false}, {1, 0, 0, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "irrCache " << c.irrCache << " radCache " << c.radCache << " globEnable "
                                    << c.gi);
    int64_t values = -1;
    job.atFrameEnd = [&] {
      IrrCache *cache = IrradiancePassCacheForTest();
      values = cache ? IrrCacheNumValues(cache, 0) : -2;
    };
    job.statuses.clear();
    ASSERT_TRUE(RenderIrradiance(2, 1, buckets.path(), c.irrCache, c.radCache, c.gi));
    EXPECT_EQ(Statuses("computingIrradiancePrepass:1/2"), c.cached ? 1 : 0);
    EXPECT_EQ(Statuses("computingIrradiancePrepass:2/2"), c.cached ? 1 : 0);
    if (c.cached)
      EXPECT_GT(values, 0) << "the pre-pass filled the cache";
    else
      EXPECT_EQ(values, -2) << "no cache";
  }
}

}  // namespace

namespace {

// Network slave passes over a test's network layer: the buckets of a 96 x 72
// frame of 32 x 32 buckets (3 x 3, the last row 8 high) go to slave k of n
// when their index in the grid's rows is k modulo n; the slave's bucket
// files lie in the shared folder of network slot 0.
struct TestNetwork {
  OrvanNetworkForTest layer{};
  std::vector<std::pair<int32_t, int32_t>> assigned, staged;
  std::vector<int32_t> stagedIndex;
  int32_t reports = 0;
  std::string root, cache;
  TestNetwork(int k, int n, const std::string &shared) : root(shared) {
    for (int i = 0; i < 9; i++)
      if (i % n == k)
        assigned.push_back({i % 3, i / 3});
    layer.data = this;
    layer.bucketCount = [](void *d) { return (int32_t)static_cast<TestNetwork *>(d)->assigned.size(); };
    layer.bucketAt = [](void *d, int32_t i, int32_t *column, int32_t *row) {
      auto *t = static_cast<TestNetwork *>(d);
      *column = t->assigned[(size_t)i].first, *row = t->assigned[(size_t)i].second;
    };
    layer.progress = [](void *d, const float *, int32_t) {
      static_cast<TestNetwork *>(d)->reports++;
      return (KxResult)0;
    };
    layer.stage = [](void *d, int32_t index, int32_t column, int32_t row) {
      static_cast<TestNetwork *>(d)->staged.push_back({column, row});
      static_cast<TestNetwork *>(d)->stagedIndex.push_back(index);
    };
    layer.sharedRoot = root.c_str();
  }
};

// One slave of TwoSlavesRenderTheFrameOfOneProcess, in a process of its own:
// ORVAN_TEST_SLAVE holds "k n shared-root scene-folder".
TEST_F(PhotonPassTest, DISABLED_NetworkSlave) {
  const char *spec = getenv("ORVAN_TEST_SLAVE");
  ASSERT_NE(spec, nullptr);
  int k = -1, n = 0;
  char root[PATH_MAX], folder[PATH_MAX];
  ASSERT_EQ(sscanf(spec, "%d %d %4095s %4095s", &k, &n, root, folder), 4);
  CineItem *render = Load("irrscene.py", std::string(folder) + "/slave" + std::to_string(k) + ".ovx",
                          "1 1 0 0 0 96 72");
  ASSERT_NE(render, nullptr);
  XObjectRelease(job.item);
  job.item = CineItemToExport(render);
  job.action = CineActionName(CineActionGetDefault(scene, CINE_ACTION_EDIT));
  TestNetwork net(k, n, root);
  OrvanSetNetworkForTest(&net.layer);
  RenderSetSlaveMode(1);
  EXPECT_EQ(funcs->RSrv_Start(job.Object()), 0);
  RenderSetSlaveMode(0);
  OrvanSetNetworkForTest(nullptr);
  EXPECT_EQ(net.staged, net.assigned);
}

// A slave hands back, by the index its network layer assigned them with,
// the buckets it wrote, and only those: an assignment outside the 3 x 3 grid
// is skipped without moving the others' indices; a shared folder that
// cannot take the files (no slot folder in it) fails every write-out, and
// nothing is handed back.
TEST_F(PhotonPassTest, ASlaveHandsBackTheBucketsItWroteByTheirAssignedIndex) {
  CineItem *render = Load("irrscene.py", dir.Path("stage.ovx"), "1 1 0 0 0 96 72");
  ASSERT_NE(render, nullptr);
  XObjectRelease(job.item);
  job.item = CineItemToExport(render);
  job.action = CineActionName(CineActionGetDefault(scene, CINE_ACTION_EDIT));
  struct Case {
    bool slotFolder;
    std::vector<std::pair<int32_t, int32_t>> assigned;  // (column, row)
    std::vector<int32_t> staged;
  } cases[] = {
      {true, {{3, 0}, {0, 0}, {-1, 1}, {2, 2}}, {1, 3}},
      {true, {{1, 1}, {0, 5}, {2, 0}}, {0, 2}},
      {false, {{0, 0}, {1, 0}}, {}},
      {false, {{7, 7}, {2, 1}}, {}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << n);
    const std::string shared = dir.Path(("handback" + std::to_string(n++)).c_str());
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    if (c.slotFolder) {
      ASSERT_EQ(mkdir((shared + "/Slot0000").c_str(), 0755), 0);
    }
    TestNetwork net(0, 1, shared);
    net.assigned = c.assigned;
    OrvanSetNetworkForTest(&net.layer);
    RenderSetSlaveMode(1);
    EXPECT_EQ(funcs->RSrv_Start(job.Object()), c.slotFolder ? 0 : (int32_t)0x80000017);
    RenderSetSlaveMode(0);
    OrvanSetNetworkForTest(nullptr);
    EXPECT_EQ(net.stagedIndex, c.staged);
    std::vector<std::pair<int32_t, int32_t>> want;
    std::map<std::pair<int32_t, int32_t>, int> byRow;  // the files by row, then column, as ls lists them
    for (int32_t i : c.staged) {
      want.push_back(c.assigned[(size_t)i]);
      byRow[{c.assigned[(size_t)i].second, c.assigned[(size_t)i].first}] = 1;
    }
    std::string files;
    for (const auto &f : byRow) {
      char name[32];
      snprintf(name, sizeof name, "bkt%04d%04d.tmp\n", (int)f.first.first, (int)f.first.second);
      files += name;
    }
    EXPECT_EQ(net.staged, want);
    EXPECT_EQ(RunCommand("ls " + shared + "/Slot0000 2>/dev/null | grep '^bkt[0-9]' || true"), files);
  }
}

// Compares the one-process render's bucket files with the slaves' of the same buckets.
const char *const kPySameBuckets = R"PY(
import sys, os, numpy as np
master, shared = sys.stdin.read().split()
worst, count, spread = 0.0, 0, 0.0
for row in range(3):
    for col in range(3):
        a = np.fromfile(os.path.join(master, 'bkt00000000%04d%04d.tmp' % (row, col)), dtype='>f4')
        b = np.fromfile(os.path.join(shared, 'bkt%04d%04d.tmp' % (row, col)), dtype='>f4')
        if a.size != b.size or a.size == 0:
            worst = 1e9
            continue
        worst = max(worst, float(np.max(np.abs(a - b) / (1 + np.abs(a)))))
        spread = max(spread, float(np.ptp(a)))
        count += 1
print(count, worst, spread)
)PY";

// Two slave processes, each assigned half the buckets, write into one shared
// slot folder the buckets a one-process render writes to its bucket files;
// with the runtime's own network layer a slave pass queues nothing, writes
// nothing and the job ends at once; the master's frame read back from the
// slaves' files is the one-process render's frame.
TEST_F(PhotonPassTest, TwoSlavesRenderTheFrameOfOneProcess) {
  CineItem *render = Load("irrscene.py", dir.Path("master.ovx"), "1 1 0 0 0 96 72");
  ASSERT_NE(render, nullptr);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  KxResult set = Catch([&] { CineActionSetValueInt(setup, render, CineItemLookupChannel(render, "bktWrite"), 1, 0.0, 0x100); });
  UndoBlock_End();
  ASSERT_EQ(set, 0);
  const std::string master = dir.Path("master"), shared = dir.Path("shared");
  ASSERT_EQ(mkdir(master.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((shared + "/Slot0000").c_str(), 0755), 0);
  RenderSetBucketDir(master.c_str());
  XObjectRelease(job.item);
  job.item = CineItemToExport(render);
  job.action = CineActionName(CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);

  std::string run;
  for (int k = 0; k < 2; k++)
    run += "ORVAN_TEST_SLAVE='" + std::to_string(k) + " 2 " + shared + " " + dir.path() + "' '" + ProgramPath() +
           "' --gtest_also_run_disabled_tests --gtest_filter=PhotonPassTest.DISABLED_NetworkSlave > '" +
           dir.path() + "/slave" + std::to_string(k) + ".log' 2>&1 & p" + std::to_string(k) + "=$!; ";
  EXPECT_EQ(RunCommand(run + "wait $p0; a=$?; wait $p1; b=$?; echo $a $b"), "0 0\n")
      << ReadWholeFile(dir.path() + "/slave0.log") << ReadWholeFile(dir.path() + "/slave1.log");
  const std::vector<double> same = RunPythonOracle(kPySameBuckets, master + " " + shared + "/Slot0000");
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[0], 9);
  EXPECT_LE(same[1], 1e-6);
  EXPECT_GT(same[2], 0.01);  // the buckets hold a lit floor and the sky, not a blank frame

  // The runtime's own network layer: nothing assigned, nothing written.
  RenderSetSlaveMode(1);
  RecordingJob idle;
  idle.item = job.item;
  idle.action = job.action;
  EXPECT_EQ(funcs->RSrv_Start(idle.Object()), 0);
  idle.item = nullptr;
  RenderSetSlaveMode(0);
  EXPECT_EQ(RunCommand("ls " + shared + "/Slot0000 | grep -c '^bkt[0-9]' || true"), "9\n");
  RenderSetBucketDir(nullptr);

  // The master's frame: a one-process render in the frame buffer, against the
  // same frame cleared and read back from the slaves' bucket files (the
  // network cache folder here is the shared slot folder; the reader deletes
  // what it read).
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  set = Catch([&] { CineActionSetValueInt(setup, render, CineItemLookupChannel(render, "bktWrite"), 0, 0.0, 0x100); });
  UndoBlock_End();
  ASSERT_EQ(set, 0);
  TestNetwork reader(0, 1, shared);
  const std::string slot = shared + "/Slot0000";
  reader.layer.cacheFolder = slot.c_str();
  std::vector<float> one, assembled;
  int32_t reads = 0;
  auto frame = [](std::vector<float> *out) {
    for (int32_t y = 0; y < 72; y++)
      for (int32_t x = 0; x < 96; x++) {
        const float *p = RenderBufferPixel(RSrvOutputBufferForTest(0), x, y);
        out->insert(out->end(), p, p + 3);
      }
  };
  job.atFrameEnd = [&] {
    if (!RSrvOutputBufferForTest(0))
      return;
    frame(&one);
    for (int32_t i = 0; i < 8; i++) {
      XObject b = RSrvOutputBufferForTest(i);
      if (!b)
        continue;
      const int32_t n = XCOM_METHOD(b, RENDERBUFFER_SLOT_ISVECTOR, int32_t (*)(XObject))(b) ? 3 : 1;
      for (int32_t y = 0; y < 72; y++)
        for (int32_t x = 0; x < 96; x++)
          memset(RenderBufferPixel(b, x, y), 0, (size_t)n * sizeof(float));
    }
    OrvanSetNetworkForTest(&reader.layer);
    for (int32_t i = 0; i < 9; i++)
      reads += BucketReadToFrame(nullptr, i / 3, i % 3, nullptr);
    OrvanSetNetworkForTest(nullptr);
    frame(&assembled);
  };
  ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
  EXPECT_EQ(reads, 9);
  ASSERT_EQ(one.size(), (size_t)96 * 72 * 3);
  ASSERT_EQ(assembled.size(), one.size());
  double worst = 0;
  for (size_t i = 0; i < one.size(); i++)
    worst = std::max(worst, (double)fabsf(assembled[i] - one[i]) / (1.0 + fabsf(one[i])));
  EXPECT_LE(worst, 1e-6);
  EXPECT_EQ(RunCommand("ls " + slot + " | grep -c '^bkt[0-9]' || true"), "0\n");
}

}  // namespace

namespace {

// Which triangle of the bake scene each texel's sample lies strictly inside
// (shapely): 0 none, 1 the first, 2 the second (the later surface, which
// wins where they overlap), -1 within 0.02 texels of an edge.  A texel's
// sample sits at raster (x, y): u = u0 + (x + 0.5 - 1/128) / side, v = 1 -
// (y + 0.5 - 1/128) / rows for the UV range [0, 1]^2; rows, after the UVs,
// is side unless given.
const char *const kPyBakeCover = R"PY(
import sys, numpy as np
from shapely.geometry import Polygon, Point
v = [float(t) for t in sys.stdin.read().split()]
side = int(v[0]); uv = v[1:13]; rows = int(v[13]) if len(v) > 13 else side
tris = [Polygon([(uv[6 * t + 2 * k] * side, (1 - uv[6 * t + 2 * k + 1]) * rows) for k in range(3)]) for t in range(2)]
out = []
for y in range(rows):
    for x in range(side):
        p = Point(x + 0.5 - 1 / 128, y + 0.5 - 1 / 128)
        state = 0
        for t, tri in enumerate(tris):
            if tri.exterior.distance(p) < 0.02:
                state = -1
                break
            if tri.contains(p):
                state = t + 1
        out.append(state)
print(' '.join(str(s) for s in out))
)PY";

// The bake scene's side and its two triangles' UVs, as its generator and
// kPyBakeCover read them.
std::string BakeArgs(int side, const double uv[12]) {
  std::string args = std::to_string(side);
  for (int i = 0; i < 12; i++)
    args += " " + std::to_string(uv[i]);
  return args;
}

// Bakes without borders while it lives.
struct NoBakeBorders {
  NoBakeBorders() : size(RenderBakeBorderSize()) { RenderSetBakeBorderSize(0); }
  ~NoBakeBorders() { RenderSetBakeBorderSize(size); }
  const int32_t size;
};

// The UVs of the bake scene's two triangles in the tests of a bake's size and saved files.
const double kBakeUVs[12] = {0.1, 0.1, 0.8, 0.2, 0.3, 0.9, 0.5, 0.4, 0.95, 0.6, 0.6, 0.95};

// Whether texel (x, y) of a side x side bake holds the world position (2u, 2v,
// z) of its sample's UVs (as kPyBakeCover places the sample), or that point
// turned by turn[0] degrees about +Z and then moved by turn[1..3] when turn is
// given, to 5e-4: the box filter's weights sum to 1 within 1e-4.
testing::AssertionResult BakedAt(const std::vector<float> &world, int side, int x, int y, double z,
                                 const double *turn = nullptr) {
  const double u = (x + 0.5 - 1.0 / 128) / side, v = 1 - (y + 0.5 - 1.0 / 128) / side;
  double p[3] = {2 * u, 2 * v, z};
  if (turn) {
    const double c = cos(turn[0] * M_PI / 180), s = sin(turn[0] * M_PI / 180);
    p[0] = 2 * u * c - 2 * v * s + turn[1], p[1] = 2 * u * s + 2 * v * c + turn[2], p[2] = z + turn[3];
  }
  const float *w = &world[3 * ((size_t)y * side + x)];
  if (fabs(w[0] - p[0]) <= 5e-4 && fabs(w[1] - p[1]) <= 5e-4 && fabs(w[2] - p[2]) <= 5e-4)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << x << "," << y << " holds " << w[0] << " " << w[1] << " " << w[2]
                                     << ", not " << p[0] << " " << p[1] << " " << p[2];
}

// A UV bake of two overlapping triangles: every texel whose sample lies
// strictly inside a UV triangle is written (alpha 1) with the world position
// of its UVs on that triangle, none outside one; the later triangle wins
// where they overlap.
TEST_F(PhotonPassTest, ABakeWritesTheTexelsInsideItsUvTriangles) {
  const int side = 64;
  const double uv[12] = {0.1, 0.1, 0.8, 0.2, 0.3, 0.9, 0.5, 0.4, 0.95, 0.6, 0.6, 0.95};
  const std::string args = BakeArgs(side, uv);
  CineItem *render = Load("bakescene.py", dir.Path("bake.ovx"), args);
  ASSERT_NE(render, nullptr);
  SetOutputEffect(0, "geo.world");
  SetOutputEffect(1, "shade.alpha");
  MakeUVBakeJob(render);
  const int32_t outputType = CineLookupType("renderOutput");
  std::vector<float> alpha, world;
  RecordBake(side, &alpha, &world);
  // The pass end hands the job the baked frame, whose buffers the output items' identity texts
  // name.
  CineItem *outputs[2] = {CineItemByIndex(scene, outputType, 0), CineItemByIndex(scene, outputType, 1)};
  int32_t passEnds = 0;
  job.atPassEnd = [&](XObject fbx) {
    passEnds++;
    XFrameBuffer *fb = fbx ? XFrameBufferFromExport(fbx) : nullptr;
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb, RSrvFrameBufferForTest());
    const RenderSettings *s = XFrameBufferRenderSettings(fb);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 2; i++) {
      const char *identity = CineItemIdentString(outputs[i]);
      ASSERT_NE(identity, nullptr);
      EXPECT_STREQ(s->outputs[i].process.identity, identity) << i;
      EXPECT_EQ(BufferLookupByIdentity(fb, identity), RSrvOutputBufferForTest(i)) << i;
    }
  };
  ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
  job.atPassEnd = nullptr;
  EXPECT_EQ(passEnds, 1);
  ASSERT_EQ(alpha.size(), (size_t)side * side);
  const std::vector<double> want = RunPythonOracle(kPyBakeCover, args);
  ASSERT_EQ(want.size(), (size_t)side * side);
  int written = 0;
  for (int y = 0; y < side; y++) {
      std::string row;
      for (int x = 0; x < side; x++) {
        const size_t i = (size_t)y * side + x;
        row += alpha[i] == 0 ? (want[i] > 0 ? 'x' : '.') : (want[i] == 0 ? '!' : (world[3 * i + 2] > 0.5 ? 'B' : 'A'));
      }
      printf("%s\n", row.c_str());
    }
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++) {
      const size_t i = (size_t)y * side + x;
      if (want[i] < 0)
        continue;
      if (want[i] == 0) {
        ASSERT_EQ(alpha[i], 0.0f) << x << "," << y;
        continue;
      }
      written++;
      ASSERT_EQ(alpha[i], 1.0f) << x << "," << y;
      ASSERT_TRUE(BakedAt(world, side, x, y, want[i] == 2 ? 1.0 : 0.0));
    }
  EXPECT_GT(written, side * side / 4);
}

// The stencil a space checker of tones a and b (cubes half a metre wide, no
// transition) writes at each texel's sample on the bake scene's triangles,
// world (2u, 2v, lift) and (2u, 2v, 1 + lift): 1 where it reaches 0.5 (the
// texel is cut), 0 where it does not, -1 within 1e-3 of a cube's face.  Both
// triangles lie a whole metre apart, so they are cut alike.
const char *const kPyBakeStencil = R"PY(
import sys, numpy as np
v = [float(t) for t in sys.stdin.read().split()]
side, lift, a, b = int(v[0]), v[1], v[2], v[3]
s = (np.arange(side) + 0.5 - 1 / 128) / side
U, V = np.meshgrid(s, 1 - s)
P = np.stack([2 * U, 2 * V, np.full_like(U, lift)], axis=2)
w = 2 * np.mod(P + 0.5, 1.0)
odd = (w < 1).sum(axis=2) % 2 == 1
border = (np.abs(w - np.round(w)) < 1e-3).any(axis=2)
cut = np.where(odd, a, b) >= 0.5
print(' '.join(str(t) for t in np.where(border, -1, cut.astype(int)).ravel()))
)PY";

// A UV bake of a surface with a clip map: a space checker writing the
// stencil leaves every texel whose stencil reaches 0.5 unwritten (alpha 0),
// and bakes the others as the scene without it would; its two tones swapped
// (the second one exactly 0.5) cut the other cubes.
TEST_F(PhotonPassTest, AStencilLeavesTheTexelsItCutsUnbaked) {
  const int side = 64;
  const double lift = 0.25;  // off the checker's cube faces at z 0 and 1
  const double uv[12] = {0.1, 0.1, 0.8, 0.2, 0.3, 0.9, 0.5, 0.4, 0.95, 0.6, 0.6, 0.95};
  const std::string triangles = BakeArgs(side, uv);
  const std::vector<double> cover = RunPythonOracle(kPyBakeCover, triangles);
  ASSERT_EQ(cover.size(), (size_t)side * side);
  for (const auto &tones : {std::make_pair(0.8, 0.3), std::make_pair(0.1, 0.5)}) {
    SCOPED_TRACE(testing::Message() << "tones " << tones.first << " " << tones.second);
    const std::string stencil = std::to_string(tones.first) + "," + std::to_string(tones.second);
    CineItem *render = Load("bakescene.py", dir.Path("stencilbake.ovx"),
                            triangles + " lift=" + std::to_string(lift) + " stencil=" + stencil);
    ASSERT_NE(render, nullptr);
    SetOutputEffect(0, "geo.world");
    SetOutputEffect(1, "shade.alpha");
    MakeUVBakeJob(render);
    std::vector<float> alpha, world;
    RecordBake(side, &alpha, &world);
    ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
    ASSERT_EQ(alpha.size(), (size_t)side * side);
    const std::vector<double> cut = RunPythonOracle(
        kPyBakeStencil, std::to_string(side) + " " + std::to_string(lift) + " " +
                            std::to_string(tones.first) + " " + std::to_string(tones.second));
    ASSERT_EQ(cut.size(), (size_t)side * side);
    int kept = 0, unbaked = 0;
    for (int y = 0; y < side; y++)
      for (int x = 0; x < side; x++) {
        const size_t i = (size_t)y * side + x;
        if (cover[i] < 0 || cut[i] < 0)
          continue;
        if (cover[i] == 0 || cut[i] == 1) {
          unbaked += cover[i] > 0;
          ASSERT_EQ(alpha[i], 0.0f) << x << "," << y << (cover[i] > 0 ? " (cut)" : " (outside)");
          continue;
        }
        kept++;
        ASSERT_EQ(alpha[i], 1.0f) << x << "," << y;
        ASSERT_TRUE(BakedAt(world, side, x, y, (cover[i] == 2 ? 1.0 : 0.0) + lift));
      }
    // Either tone cuts a good share of the triangles' texels and keeps a good share.
    EXPECT_GT(kept, side * side / 10);
    EXPECT_GT(unbaked, side * side / 10);
    job.atFrameEnd = nullptr;
  }
}

}  // namespace

namespace {

// A layer bake into a float image by UDIM tile: tile 1001 bakes UV [0, 1]^2
// and tile 1012 UV [1, 2]^2, each texel's alpha in the image 1 inside the
// UV triangles of its tile (shapely) and 0 outside; triangles of another
// tile leave the image empty.  Under a checker clip map (two settings of its
// tones, the second one exactly 0.5) the texels it cuts (numpy) stay empty
// too.  A normal-map bake with borders leaves no texel at (0, 0, 0).
TEST_F(PhotonPassTest, ALayerBakeOfATileBakesThatTilesUvSquare) {
  const int side = 48;
  const double uv[12] = {0.1, 0.1, 0.8, 0.2, 0.3, 0.9, 0.5, 0.4, 0.95, 0.6, 0.6, 0.95};
  std::string cover = std::to_string(side);
  for (double t : uv)
    cover += " " + std::to_string(t);
  const std::vector<double> want = RunPythonOracle(kPyBakeCover, cover);
  ASSERT_EQ(want.size(), (size_t)side * side);
  const int32_t border = RenderBakeBorderSize();
  RenderSetBakeBorderSize(0);
  // The scene's own outputs (given effects, or none) do not decide what the bake needs: a scene
  // rendering only positions still bakes the shading and its coverage.
  struct Case {
    int32_t tile;
    double offset;  // of the triangles' UVs
    bool baked;
    const char *sceneOutputs;  // the effect of both outputs of the scene, null: none set
    bool lit;                  // under the point light (the colours of lit cases agree)
    double tones[2];           // of the checker clip map; none when both are 0
  } cases[] = {{1001, 0.0, true, nullptr, false, {0, 0}},     {1012, 1.0, true, nullptr, false, {0, 0}},
               {1012, 0.0, false, nullptr, false, {0, 0}},    {1001, 0.0, true, nullptr, true, {0, 0}},
               {1001, 0.0, true, "geo.world", true, {0, 0}},  {1001, 0.0, true, nullptr, false, {0.8, 0.3}},
               {1001, 0.0, true, nullptr, false, {0.1, 0.5}}};
  const double lift = 0.25;  // of the clipped triangles: off the checker's cube faces at z 0 and 1
  std::vector<float> litColour;  // of the first lit case
  // Bakes the scene of the UVs moved by offset (lifted, under the clip map,
  // when the tones are given) into a new float image with the effect and
  // tile given; the image (the caller's reference), or null.
  auto layerBake = [&](double offset, const char *effect, int32_t tile, const char *sceneOutputs, bool lit,
                       const double *tones = nullptr) -> Image {
    std::string args = std::to_string(side);
    for (double t : uv)
      args += " " + std::to_string(t + offset);
    if (lit)
      args += " 1.2 0.8 1.5";
    if (tones)
      args += " lift=" + std::to_string(lift) + " stencil=" + std::to_string(tones[0]) + "," +
              std::to_string(tones[1]);
    LayerBakeJob bake;
    bake.effect = effect, bake.tile = tile, bake.sceneOutputs = sceneOutputs;
    return LayerBake(args, side, side, bake);
  };
  for (const Case &c : cases) {
    const bool clipped = c.tones[0] != 0 || c.tones[1] != 0;
    SCOPED_TRACE(testing::Message() << "tile " << c.tile << " UVs +" << c.offset << " outputs "
                                    << (c.sceneOutputs ? c.sceneOutputs : "as loaded") << " clip tones "
                                    << c.tones[0] << " " << c.tones[1]);
    Image image = layerBake(c.offset, "shade.color", c.tile, c.sceneOutputs, c.lit, clipped ? c.tones : nullptr);
    ASSERT_NE(image, nullptr);
    // 1 where the clip map cuts the texel's sample away, -1 on a cube face, 0 elsewhere.
    std::vector<double> cut((size_t)side * side, 0.0);
    if (clipped)
      cut = RunPythonOracle(kPyBakeStencil, std::to_string(side) + " " + std::to_string(lift) + " " +
                                                std::to_string(c.tones[0]) + " " + std::to_string(c.tones[1]));
    ASSERT_EQ(cut.size(), (size_t)side * side);
    const bool firstLit = c.lit && litColour.empty();
    int written = 0, unbaked = 0;
    for (int y = 0; y < side; y++)
      for (int x = 0; x < side; x++) {
        const size_t i = (size_t)y * side + x;
        float px[4] = {0, 0, 0, 0};
        ASSERT_EQ(ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, px), 0);
        if (cut[i] < 0)
          continue;
        if (!c.baked || want[i] == 0 || cut[i] == 1) {
          unbaked += want[i] > 0;
          ASSERT_EQ(px[3], 0.0f) << x << "," << y << (want[i] > 0 && c.baked ? " (cut)" : "");
        } else if (want[i] > 0) {
          ASSERT_NEAR(px[3], 1.0f, 1e-3) << x << "," << y;
          written++;
          if (firstLit) {
            ASSERT_GT(px[0], 0.0f) << x << "," << y;
          } else if (c.lit) {
            for (int k = 0; k < 3; k++)
              ASSERT_NEAR(px[k], litColour[3 * i + k], 1e-5f * (1.0f + litColour[3 * i + k])) << x << "," << y;
          }
        }
        if (firstLit)
          litColour.insert(litColour.end(), px, px + 3);
      }
    if (clipped) {
      // Either setting cuts a good share of the triangles' texels and keeps a good share.
      EXPECT_GT(written, side * side / 10);
      EXPECT_GT(unbaked, side * side / 10);
    } else if (c.baked) {
      EXPECT_GT(written, side * side / 4);
    }
    XObjectRelease((XObject)image);
  }
  {
    // A normal-map bake with borders leaves no texel at (0, 0, 0): the
    // texels far from the islands point straight out, their alpha still 0.
    SCOPED_TRACE("normal map");
    RenderSetBakeBorderSize(2);
    Image image = layerBake(0.0, "normal", 1001, nullptr, false);
    ASSERT_NE(image, nullptr);
    for (const auto &at : {std::make_pair(0, 0), std::make_pair(side - 1, side - 1), std::make_pair(side - 1, 0)}) {
      float px[4] = {0, 0, 0, 0};
      ASSERT_EQ(ImageGetPixel(image, (uint32_t)at.first, (uint32_t)at.second, IMAGE_RGBAFP, px), 0);
      EXPECT_EQ(px[0], 0.5f) << at.first << "," << at.second;
      EXPECT_EQ(px[1], 0.5f);
      EXPECT_EQ(px[2], 1.0f);
      EXPECT_EQ(px[3], 0.0f);
    }
    XObjectRelease((XObject)image);
  }
  RenderSetBakeBorderSize(border);
}

// A layer bake into an image wider than high, and one higher than wide:
// each texel's alpha is 1 inside the UV triangles at its own column and row
// (shapely, u across the width and v up the height) and 0 outside them.
TEST_F(PhotonPassTest, ALayerBakeSpansItsImageAcrossAndUp) {
  const NoBakeBorders borders;
  for (const auto &shape : {std::make_pair(64, 32), std::make_pair(40, 56)}) {
    const int w = shape.first, h = shape.second;
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    const std::vector<double> want = RunPythonOracle(kPyBakeCover, BakeArgs(w, kBakeUVs) + " " + std::to_string(h));
    ASSERT_EQ(want.size(), (size_t)w * h);
    Image image = LayerBake(BakeArgs(48, kBakeUVs), w, h, LayerBakeJob());  // the scene's own size stays 48 x 48
    ASSERT_NE(image, nullptr);
    int written = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const size_t i = (size_t)y * w + x;
        float px[4] = {0, 0, 0, 0};
        ASSERT_EQ(ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, px), 0);
        if (want[i] == 0) {
          ASSERT_EQ(px[3], 0.0f) << x << "," << y;
        } else if (want[i] > 0) {
          ASSERT_NEAR(px[3], 1.0f, 1e-3) << x << "," << y;
          written++;
        }
      }
    EXPECT_GT(written, w * h / 4);
    XObjectRelease((XObject)image);
  }
}

// A layer bake's channel selectors that name no component: a destination
// (1 or 6) replaces the image's colour by the baked one and keeps its alpha;
// a source (1 or 7) makes the alpha 1.  Selectors of 0 write the baked
// colour and its coverage (shapely).
TEST_F(PhotonPassTest, ALayerBakesSelectorsOfNoComponentKeepOrFillTheAlpha) {
  const int side = 48;
  const std::string args = BakeArgs(side, kBakeUVs);
  const std::vector<double> cover = RunPythonOracle(kPyBakeCover, args);
  ASSERT_EQ(cover.size(), (size_t)side * side);
  const NoBakeBorders borders;
  const float before[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  struct Case {
    int32_t source, destination;
    float alpha;  // of every texel; -1: the coverage
  } cases[] = {{0, 0, -1.0f}, {0, 6, 0.4f}, {0, 1, 0.4f}, {1, 0, 1.0f}, {7, 0, 1.0f}};
  std::vector<float> baked;  // the colours of the first case
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "source " << c.source << " destination " << c.destination);
    LayerBakeJob values;
    values.source = c.source, values.destination = c.destination, values.before = before;
    Image image = LayerBake(args, side, side, values);
    ASSERT_NE(image, nullptr);
    const bool first = baked.empty();
    for (int y = 0; y < side; y++)
      for (int x = 0; x < side; x++) {
        const size_t i = (size_t)y * side + x;
        float px[4] = {0, 0, 0, 0};
        ASSERT_EQ(ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, px), 0);
        if (first) {
          baked.insert(baked.end(), px, px + 3);
          if (cover[i] == 0) {
            ASSERT_EQ(px[3], 0.0f) << x << "," << y;
          } else if (cover[i] > 0) {
            ASSERT_NEAR(px[3], 1.0f, 1e-3) << x << "," << y;
          }
          continue;
        }
        ASSERT_EQ(px[3], c.alpha) << x << "," << y;
        for (int k = 0; k < 3; k++)
          ASSERT_EQ(px[k], baked[3 * i + k]) << x << "," << y << " " << k;
      }
    XObjectRelease((XObject)image);
  }
}

}  // namespace

namespace {

// The colour of a UV bake of a diffuse plane (z 0, world (2u, 2v)) under a
// point light at (1.2, 0.8, 1.5) follows the irradiance there, cos / r^2 of
// the light (numpy), to 1 % once one scale (the light's power times the
// albedo) is fitted.  A material that a group keeps out of the render is not
// shaded: the bake is then the one of the scene without that material.
const char *const kPyIrradiance = R"PY(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), dtype=np.float64)
side = int(v[0]); colour = v[1:].reshape(side, side, 3)[:, :, 0]
x = (np.arange(side) + 0.5 - 1 / 128) / side
y = 1 - (np.arange(side) + 0.5 - 1 / 128) / side
U, V = np.meshgrid(x, y)
L = np.stack([1.2 - 2 * U, 0.8 - 2 * V, np.full_like(U, 1.5)], axis=2)
shape = L[:, :, 2] / np.linalg.norm(L, axis=2) ** 3
inner = np.zeros_like(shape, dtype=bool); inner[1:-1, 1:-1] = True
scale = np.median(colour[inner] / shape[inner])
print(scale, np.max(np.abs(colour[inner] / (scale * shape[inner]) - 1)))
)PY";

TEST_F(PhotonPassTest, AUvBakeOfALitPlaneFollowsTheIrradiance) {
  const int side = 32;
  CineItem *render = Load("bakescene.py", dir.Path("litbake.ovx"),
                          std::to_string(side) + " 0 0 1 0 1 1 0 0 1 1 0 1 1.2 0.8 1.5");
  ASSERT_NE(render, nullptr);
  SetOutputEffect(0, "shade.color");
  SetOutputEffect(1, "shade.alpha");
  MakeUVBakeJob(render);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  std::string colour;
  job.atFrameEnd = [&] {
    XObject c = RSrvOutputBufferForTest(0);
    if (!c)
      return;
    colour = std::to_string(side) + " ";
    for (int y = 0; y < side; y++)
      for (int x = 0; x < side; x++) {
        const float *p = RenderBufferPixel(c, x, y);
        AppendNumbers(&colour, std::vector<double>(p, p + 3).data(), 3);
      }
  };
  ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
  ASSERT_FALSE(colour.empty());
  const std::vector<double> fit = RunPythonOracle(kPyIrradiance, colour);
  ASSERT_EQ(fit.size(), 2u);
  EXPECT_GT(fit[0], 0.0);
  EXPECT_LE(fit[1], 0.01);
  const std::string lit = colour;

  // A material in a group whose render state is off is not shaded: the bake is the one of the
  // scene without that material.
  CineItem *group = nullptr, *material = CineItemByIndex(scene, CineLookupType("advancedMaterial"), 0);
  ASSERT_NE(material, nullptr);
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  EXPECT_EQ(Catch([&] {
              group = CineItemCreate(scene, 1);
              GroupSetType(group, 3);
              EXPECT_EQ(GroupAddItem(group, material), 1);
              CineActionSetConstantInt(setup, group, CineItemPackageStartIndex(group, CinePackageFind("uistate")) + 1, 2);
            }),
            0);
  UndoBlock_End();
  colour.clear();
  ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
  const std::string hidden = colour;
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  EXPECT_EQ(Catch([&] {
              CineItemDestroy(group);
              CineItemDestroy(material);
            }),
            0);
  UndoBlock_End();
  colour.clear();
  ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
  ASSERT_FALSE(hidden.empty());
  EXPECT_NE(hidden, lit);
  EXPECT_EQ(hidden, colour);
}

// The first channel of a saved image (PIL) and its alpha channel (its first
// channel when it has none), row by row, after its width and height.
const char *const kPySavedImage = R"PY(
import sys
from PIL import Image
im = Image.open(sys.stdin.read().strip())
bands = im.getbands()
alpha = im.getchannel("A") if "A" in bands else im.getchannel(0)
first = im.getchannel(0)
print(im.size[0], im.size[1], " ".join(str(v) for v in first.getdata()), " ".join(str(v) for v in alpha.getdata()))
)PY";

// A UV bake saves its outputs as a frame does, under the job's output path
// and the render item's file name pattern: one Targa file per output of the
// bake's width and height, the alpha (of the alpha output, and beside the
// position) 255 at the texels inside the UV triangles (shapely, u across the
// width and v up the height) and 0 outside them, at 40 x 24 and 24 x 40
// texels without borders.  A save that fails fails the bake.
TEST_F(PhotonPassTest, AUvBakeSavesItsOutputsAsAFrameDoes) {
  const NoBakeBorders borders;
  for (const auto &shape : {std::make_pair(40, 24), std::make_pair(24, 40)}) {
    const int w = shape.first, h = shape.second;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    SCOPED_TRACE(size);
    CineItem *render = Load("bakescene.py", dir.Path("savebake.ovx"), BakeArgs(w, kBakeUVs) + " rows=" + std::to_string(h));
    ASSERT_NE(render, nullptr);
    SetOutputEffect(0, "geo.world");
    SetOutputEffect(1, "shade.alpha");
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    EXPECT_EQ(Catch([&] {
                CineActionSetString(CineActionGetDefault(scene, CINE_ACTION_SETUP), render,
                                    CineItemLookupChannel(render, "outPat"), "[<output>]");
              }),
              0);
    UndoBlock_End();
    MakeUVBakeJob(render);
    job.atFrameEnd = nullptr;
    job.outputFormat = "$Targa";
    // Under a plain file the save fails, and so does the job.
    ASSERT_EQ(RunCommand("touch '" + dir.Path("plain") + "'"), "");
    job.outputPath = dir.Path("plain/baked");
    EXPECT_EQ(funcs->RSrv_Start(job.Object()), (KxResult)RSRV_ABORTED);
    EXPECT_EQ(RenderSaveStatus(), (KxResult)0x80000000u);
    job.outputPath = dir.Path(("baked" + size + "-").c_str());
    ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
    job.outputPath.clear();
    job.outputFormat.clear();
    EXPECT_EQ(RunCommand("cd '" + dir.path() + "' && ls baked" + size + "-*"),
              "baked" + size + "-Alpha.tga\nbaked" + size + "-Position.tga\n");
    const std::vector<double> cover = RunPythonOracle(kPyBakeCover, BakeArgs(w, kBakeUVs) + " " + std::to_string(h));
    ASSERT_EQ(cover.size(), (size_t)w * h);
    for (const char *output : {"Alpha", "Position"}) {
      SCOPED_TRACE(output);
      const std::vector<double> saved =
          RunPythonOracle(kPySavedImage, dir.Path(("baked" + size + "-" + output + ".tga").c_str()));
      ASSERT_EQ(saved.size(), 2 + 2 * (size_t)w * h);
      EXPECT_EQ(saved[0], w);
      EXPECT_EQ(saved[1], h);
      const double *alpha = &saved[2 + (size_t)w * h];
      int written = 0;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          const size_t i = (size_t)y * w + x;
          if (cover[i] == 0) {
            ASSERT_EQ(alpha[i], 0) << x << "," << y;
          } else if (cover[i] > 0) {
            ASSERT_EQ(alpha[i], 255) << x << "," << y;
            written++;
          }
        }
      EXPECT_GT(written, w * h / 4);
    }
  }
}

// The world positions a UV bake holds: of surfaces whose items are turned
// about +Z and moved, each texel inside a UV triangle the point of its UVs
// through the item's transform (two transforms); and of the first triangle
// alone (the job's bake item) from a bake distance, whose bake rays start
// that far above each texel's point and run down twice as far: where the
// second triangle lies over it, a metre up, and the distance reaches it
// (1.5) the texel holds the second triangle's point, elsewhere and at
// distances 0 and 0.5 its own, and the second triangle's texels are not
// baked (shapely, for both triangles).
TEST_F(PhotonPassTest, AUvBakeHoldsThePointsOfMovedSurfacesAndWhatItsRaysMeet) {
  const int side = 48;
  const std::string args = BakeArgs(side, kBakeUVs);
  const std::vector<double> cover = RunPythonOracle(kPyBakeCover, args);
  // Whether each texel's sample lies inside the second triangle too, then the first.
  double uv[12];
  for (int k = 0; k < 12; k++)
    uv[k] = kBakeUVs[(k + 6) % 12];
  const std::vector<double> swapped = RunPythonOracle(kPyBakeCover, BakeArgs(side, uv));
  ASSERT_EQ(cover.size(), (size_t)side * side);
  ASSERT_EQ(swapped.size(), cover.size());
  const NoBakeBorders borders;
  struct Case {
    double turn[4];  // degrees about +Z, then the move
    double distance;
    bool firstAlone;  // the first triangle is the bake item
  } cases[] = {{{90.0, 0.5, -1.0, 2.0}, 0.0, false},
               {{30.0, -1.0, 0.25, 0.5}, 0.0, false},
               {{0, 0, 0, 0}, 0.0, true},
               {{0, 0, 0, 0}, 0.5, true},
               {{0, 0, 0, 0}, 1.5, true}};
  for (const Case &c : cases) {
    std::string move = std::to_string(c.turn[0]);
    for (int k = 1; k < 4; k++)
      move += "," + std::to_string(c.turn[k]);
    SCOPED_TRACE(testing::Message() << "turn " << move << " distance " << c.distance
                                    << (c.firstAlone ? " first alone" : ""));
    CineItem *render = Load("bakescene.py", dir.Path("pointbake.ovx"), args + " turn=" + move);
    ASSERT_NE(render, nullptr);
    SetOutputEffect(0, "geo.world");
    SetOutputEffect(1, "shade.alpha");
    MakeUVBakeJob(render);
    if (c.firstAlone)
      job.bakeItem = CineItemToExport(CineItemByIndex(scene, CineLookupType("mesh"), 0));
    job.bakeDistance = c.distance;
    std::vector<float> alpha, world;
    RecordBake(side, &alpha, &world);
    EXPECT_EQ(funcs->RSrv_Start(job.Object()), 0);
    job.atFrameEnd = nullptr;
    XObjectRelease(job.bakeItem);
    job.bakeItem = nullptr;
    job.bakeDistance = 0.0;
    ASSERT_EQ(alpha.size(), (size_t)side * side);
    int raised = 0, written = 0;
    for (int y = 0; y < side; y++)
      for (int x = 0; x < side; x++) {
        const size_t i = (size_t)y * side + x;
        if (cover[i] < 0 || swapped[i] < 0)
          continue;
        const bool first = swapped[i] == 2, second = cover[i] == 2;  // inside either triangle
        if (c.firstAlone ? !first : !first && !second) {
          ASSERT_EQ(alpha[i], 0.0f) << x << "," << y << (second ? " (the second triangle's)" : "");
          continue;
        }
        ASSERT_EQ(alpha[i], 1.0f) << x << "," << y;
        // The first triangle lies at z 0, the second at 1, and wins where they overlap.
        const bool up = second && (!c.firstAlone || c.distance > 1.0);
        ASSERT_TRUE(BakedAt(world, side, x, y, up ? 1.0 : 0.0, c.turn));
        written++;
        raised += up && first;
      }
    EXPECT_GT(written, side * side / 10);
    if (c.firstAlone && c.distance > 1.0) {
      EXPECT_GT(raised, 10);  // the triangles overlap in about 1 % of the square
    }
  }
}

// A UV bake renders the scene at the job's time: under a light whose
// radiance is keyed 3 at time 0 and 6 at time 1, the bakes at times 1 and 2
// are twice the bake at time 0, texel by texel.
TEST_F(PhotonPassTest, AUvBakeBakesTheSceneAtTheJobsTime) {
  const int side = 16;
  CineItem *render = Load("bakescene.py", dir.Path("timebake.ovx"),
                          std::to_string(side) + " 0 0 1 0 1 1 0 0 1 1 0 1 1.2 0.8 1.5");
  ASSERT_NE(render, nullptr);
  SetOutputEffect(0, "shade.color");
  SetOutputEffect(1, "shade.alpha");
  MakeUVBakeJob(render);
  CineItem *light = CineItemByIndex(scene, CineLookupType("pointLight"), 0);
  ASSERT_NE(light, nullptr);
  const int32_t radiance = CineItemLookupChannel(light, "radiance");
  ASSERT_GE(radiance, 0);
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  EXPECT_EQ(Catch([&] {
              CineActionSetValue(edit, light, radiance, 3.0, 0.0, 0);
              CineActionSetValue(edit, light, radiance, 6.0, 1.0, 0);
            }),
            0);
  UndoBlock_End();
  std::vector<float> alpha, colour, first;
  RecordBake(side, &alpha, &colour);
  for (double time : {0.0, 1.0, 2.0}) {
    SCOPED_TRACE(testing::Message() << "time " << time);
    alpha.clear(), colour.clear();
    job.time = time;
    ASSERT_EQ(funcs->RSrv_Start(job.Object()), 0);
    ASSERT_EQ(colour.size(), (size_t)3 * side * side);
    if (first.empty()) {
      first = colour;
      continue;
    }
    for (size_t i = 0; i < colour.size(); i++) {
      ASSERT_GT(first[i], 0.0f) << i / 3;
      ASSERT_NEAR(colour[i], 2 * first[i], 1e-5 * first[i]) << i / 3 << " " << i % 3;
    }
  }
  job.time = 0.0;
  job.atFrameEnd = nullptr;
}

// A UV bake with borders of a square UV island, [0.25, 0.75]^2, on the
// plane at world (2u, 2v, 0).  Without an alpha output of its own the bake
// gets one ("tempAlphaOutputAA"), with one it gets none; either way each
// texel straight out of an edge holds the plane's position continued by the
// full gradient one texel out and by half of it the next (the field is
// linear), alpha 1, within the border size, and those further out stay
// empty.  At 40 x 24 texels u runs across the width and v up the height.
TEST_F(PhotonPassTest, AUvBakeGrowsItsBordersFromItsOwnOrATemporaryAlpha) {
  const int32_t border = RenderBakeBorderSize();
  struct Case {
    int w, h;
    int32_t size;     // of the border
    bool alphaOutput; // the scene's second output is shade.alpha (else shade.color)
  } cases[] = {{32, 32, 2, false}, {40, 24, 3, false}, {32, 32, 3, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " border " << c.size
                                    << (c.alphaOutput ? " with" : " without") << " an alpha output");
    const std::string args = std::to_string(c.w) + " 0.25 0.25 0.75 0.25 0.75 0.75 0.25 0.25 0.75 0.75 0.25 0.75" +
                             " 1.2 0.8 1.5 rows=" + std::to_string(c.h);
    CineItem *render = Load("bakescene.py", dir.Path("borderbake.ovx"), args);
    ASSERT_NE(render, nullptr);
    SetOutputEffect(0, "geo.world");
    SetOutputEffect(1, c.alphaOutput ? "shade.alpha" : "shade.color");
    MakeUVBakeJob(render);
    RenderSetBakeBorderSize(c.size);
    const int32_t outputType = CineLookupType("renderOutput");
    const std::string world = CineItemIdentString(CineItemByIndex(scene, outputType, 0)),
                      own = CineItemIdentString(CineItemByIndex(scene, outputType, 1));
    // The buffers as the bake leaves them, read when its job cleans up.
    std::vector<float> position, alpha;
    int temporary = -1;
    job.atFrameEnd = nullptr;
    job.atStatus = [&](const char *key) {
      XFrameBuffer *fb = RSrvFrameBufferForTest();
      if (strcmp(key, "cleaningUp") != 0 || !fb)
        return;
      XObject p = BufferLookupByIdentity(fb, world.c_str()), t = BufferLookupByIdentity(fb, "tempAlphaOutputAA");
      XObject a = c.alphaOutput ? BufferLookupByIdentity(fb, own.c_str()) : t;
      temporary = t != nullptr;
      for (int y = 0; p && a && y < c.h; y++)
        for (int x = 0; x < c.w; x++) {
          const float *w = RenderBufferPixel(p, x, y);
          position.insert(position.end(), w, w + 3);
          alpha.push_back(RenderBufferPixel(a, x, y)[0]);
        }
    };
    EXPECT_EQ(funcs->RSrv_Start(job.Object()), 0);
    job.atStatus = nullptr;
    RenderSetBakeBorderSize(border);
    EXPECT_EQ(temporary, c.alphaOutput ? 0 : 1);
    ASSERT_EQ(alpha.size(), (size_t)c.w * c.h);
    // The island's texels: their samples (at x + 0.5 - 1/128) inside (0.25, 0.75) of the width and height.
    auto inside = [](int i, int n) { return i + 0.5 - 1.0 / 128 > 0.25 * n && i + 0.5 - 1.0 / 128 < 0.75 * n; };
    auto out = [&](int i, int n) {
      int d = 0;
      while (d <= n && !inside(i + (i < n / 2 ? d : -d), n))
        d++;
      return d;
    };
    int grown = 0;
    for (int y = 0; y < c.h; y++)
      for (int x = 0; x < c.w; x++) {
        const size_t i = (size_t)y * c.w + x;
        const int dx = out(x, c.w), dy = out(y, c.h), d = std::max(dx, dy);
        const float *w = &position[3 * i];
        if (dx > 0 && dy > 0) {
          if (c.size < 3) {
            ASSERT_EQ(alpha[i], 0.0f) << x << "," << y << " (corner)";
          }
          continue;  // corners fill from the third generation on, by whichever neighbour comes first
        }
        if (d >= c.size) {
          ASSERT_EQ(alpha[i], 0.0f) << x << "," << y;
          ASSERT_TRUE(w[0] == 0.0f && w[1] == 0.0f && w[2] == 0.0f) << x << "," << y;
          continue;
        }
        // The second texel out holds the field half a texel nearer the island.
        const double in = d == 2 ? 0.5 : 0.0;
        const double sx = x + 0.5 - 1.0 / 128 + (dx == 2 ? (x < c.w / 2 ? in : -in) : 0.0);
        const double sy = y + 0.5 - 1.0 / 128 + (dy == 2 ? (y < c.h / 2 ? in : -in) : 0.0);
        const double u = sx / c.w, v = 1 - sy / c.h;
        ASSERT_EQ(alpha[i], 1.0f) << x << "," << y;
        ASSERT_NEAR(w[0], 2 * u, 5e-4) << x << "," << y;
        ASSERT_NEAR(w[1], 2 * v, 5e-4) << x << "," << y;
        ASSERT_NEAR(w[2], 0.0, 5e-4) << x << "," << y;
        grown += d > 0;
      }
    int across = 0, up = 0;
    for (int x = 0; x < c.w; x++)
      across += inside(x, c.w);
    for (int y = 0; y < c.h; y++)
      up += inside(y, c.h);
    EXPECT_EQ(grown, 2 * (c.size - 1) * (across + up));
  }
}

}  // namespace
