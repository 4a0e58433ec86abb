// The photon pre-pass of a scene job: point lights over square mirrors
// (reflAmount 1) under a diffuse ceiling, rendered in-process with caustics
// on.  A photon is stored only where it arrives from a surface, so every
// stored photon came off a mirror: its power is the light's R x 4 pi over
// the cells of its share, and its count fits the mirror's solid angle from
// the light (numpy's closed form, scipy's binomial test).  Lights share the
// render's photon count by their power; a light of negative radiance gets
// none; caustics off trace nothing; an abort leaves the map for the next
// frame to build again.
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <brevik/port.h>
#include <brevik/undo.h>
#include <orvan/bucket.h>
#include <orvan/rdriver.h>
#include <orvan/rsrv.h>
#include <orvan/session.h>
#include <talmor/eval.h>
#include <talmor/item.h>
#include <talmor/raytrace.h>
#include <talmor/tblx.h>

#include "../../talmor/raytrace/raytrace_private.h"
#include "../../kaleidora/client.h"
#include "faultinject.h"
#include "headless.h"
#include "pyoracle.h"
#include "recordjob.h"
#include "testfiles.h"

namespace {

// The scene generator: a ceiling of the wall material at y = 2 (a mask binds it
// to the ceiling mesh), one unit-square mirror at y = 0 under each light, the
// lights at (x, 1, 0) with their radiance, an 8 x 8 frame with caustics on.
const char *const kScene = R"(
import sys
sys.path.insert(0, sys.argv[1])
import make_first_scene as g
path, total, caustics = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
lights = [(float(sys.argv[i]), float(sys.argv[i + 1])) for i in range(5, len(sys.argv), 2)]
items = [("polyRender", "Render"), ("renderOutput", "Output"), ("camera", "Camera"),
         ("defaultShader", "Shader"), ("advancedMaterial", "Mirror"), ("mask", "Ceiling group"),
         ("advancedMaterial", "Wall"), ("mesh", "Ceiling")]
first = len(items)
for i, _ in enumerate(lights):
    items += [("mesh", "Mirror%d" % i), ("pointLight", "Light%d" % i), ("lightMaterial", "Light material%d" % i)]
out = ['<?xml version="1.0" encoding="UTF-8"?>\n<orvan-cinema>\n']
for n, (kind, name) in enumerate(items):
    out.append('  <item id="%s%03d" type="%s" name="%s"/>\n' % (kind, n + 1, kind, name))
parent = [(2, 1), (4, 1), (5, 1), (6, 1), (7, 6)] + [(first + 3 * i + 3, first + 3 * i + 2) for i in range(len(lights))]
out.append('  <graph name="parent">\n' + "".join("    <link>%x %x</link>\n" % p for p in parent) + '  </graph>\n')
out.append('  <graph name="shadeLoc">\n    <link>1 3</link>\n    <link>6 8</link>\n  </graph>\n')
out.append('  <action id="1" name="edit" type="9">\n    <parent>2</parent>\n'
           '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
meshes = [8] + [first + 3 * i + 1 for i in range(len(lights))]
for m, item in enumerate(meshes):
    out.append('    <chan item="%x" chan="mesh" type="mesh" val="%d"/>\n' % (item, m + 1))
out.append('  </action>\n  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
           '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n  </action>\n')
setup = [(1, "resX", 8), (1, "resY", 8), (1, "aa", 0), (1, "globEnable", 0), (1, "causEnable", caustics),
         (1, "causTotal", total), (5, "diffAmt", 0.0), (5, "specAmt", 0.0), (5, "specFres", 0.0),
         (5, "brdfType", 0), (7, "brdfType", 0), (5, "reflAmt", 1.0), (5, "reflFres", 0.0), (5, "reflSpec", 0), (5, "reflBlur", 0),
         (7, "diffAmt", 1.0), (7, "specAmt", 0.0), (7, "specFres", 0.0), (7, "reflAmt", 0.0)]
for i, (x, radiance) in enumerate(lights):
    setup += [(first + 3 * i + 2, "radiance", radiance), (first + 3 * i + 2, "fallType", 0)]
out.append('  <action id="3" name="setup" type="0">\n    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
out += ['    <fval item="%x" chan="%s" val="%r"/>\n' % s for s in setup]
placed = [(3, g.world_position(0.0, 1.0, 6.0))] + \
    [(first + 3 * i + 2, g.world_position(x, 1.0, 0.0)) for i, (x, _) in enumerate(lights)]
for item, m in placed:
    out.append('    <chan item="%x" chan="wposMatrix" type="matrix4">%s</chan>\n' % (item, " ".join("%r" % float(v) for v in m)))
out.append('  </action>\n')
out.append(g.mesh_block(1, [(-50, 2, -50), (50, 2, -50), (50, 2, 50), (-50, 2, 50)], [(0, 1, 2, 3)]))
for i, (x, _) in enumerate(lights):
    pts = [(x - 0.5, 0, -0.5), (x + 0.5, 0, -0.5), (x + 0.5, 0, 0.5), (x - 0.5, 0, 0.5)]
    out.append(g.mesh_block(i + 2, pts, [(0, 3, 2, 1)]))
out.append('</orvan-cinema>\n')
open(path, "w").write("".join(out))
print("ok")
)";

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
    if (startFolder[0]) {
      EXPECT_EQ(chdir(startFolder), 0);
    }
  }
  // Renders the scene of the lights (x, radiance) in-process; false when it failed
  // (with aborted set, when it did not end in an abort).
  bool Render(int total, int caustics, const std::vector<std::pair<double, double>> &lights,
              bool aborted = false) {
    const std::string path = dir.Path("photons.ovx"), script = dir.Path("photons.py");
    FILE *f = fopen(script.c_str(), "w");
    if (!f)
      return false;
    fputs(kScene, f);
    fclose(f);
    std::string cmd = "/usr/bin/python3 '" + script + "' '" + SourcePath("scripts") + "' '" + path +
                      "' " + std::to_string(total) + " " + std::to_string(caustics);
    for (const auto &l : lights)
      cmd += " " + std::to_string(l.first) + " " + std::to_string(l.second);
    const std::string made = RunCommand(cmd);
    if (made != "ok\n") {
      ADD_FAILURE() << "scene: " << made;
      return false;
    }
    Cinema *scene = nullptr;
    PortProcessQueued();  // the servers of the start-up settle before the loader is looked for
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    KxResult rc = Catch([&] { scene = CinemaRawLoad(path.c_str(), nullptr, nullptr); });
    UndoBlock_End();
    if (rc != 0 || !scene) {
      ADD_FAILURE() << "load " << std::hex << rc;
      return false;
    }
    CineItem *render = CinemaAnyItem(scene, RenderPolyType());
    if (!render) {
      ADD_FAILURE() << "no render item";
      return false;
    }
    XObjectRelease(job.item);
    job.item = CineItemToExport(render);
    job.action = CineActionName(CineActionGetDefault(scene, CINE_ACTION_EDIT));
    const int32_t started = funcs->RSrv_Start(job.Object());
    EXPECT_EQ(started, aborted ? (int32_t)RSRV_ABORTED : 0);
    return started == (aborted ? (int32_t)RSRV_ABORTED : 0);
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
    EXPECT_LT(photons.size(), 2000000u * 0.04);  // cut short
  }
}

}  // namespace
