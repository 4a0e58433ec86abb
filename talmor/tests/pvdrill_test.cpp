// The solid drill on the cubes [0,2]^3 (target) and [1,3]^3 (operand): the
// remaining surface areas of the cutting modes and the volumes of the
// boolean modes against their closed forms (areas and divergence-theorem
// volumes by numpy, every edge of a boolean result held by two polygons),
// the open-mesh code, a monitor that stops the drill, and the symmetry
// switch restored after success and failure.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/xcom.h>
#include <talmor/pvedit.h>
#include <talmor/proc.h>
#include <talmor/pvmath.h>
#include <talmor/tpipe.h>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// An axis-aligned cube [lo, hi]^3 of six outward-wound quads, or without its
// top face (open).  Engine code: it may raise, so it holds no container.
void AddCube(Mesh *m, double lo, double hi, bool open = false) {
  Vertex *v[8];
  for (int i = 0; i < 8; i++) {
    double p[3] = {i & 1 ? hi : lo, i & 2 ? hi : lo, i & 4 ? hi : lo};
    v[i] = MeshNewVertex(m, p);
  }
  const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                           {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (int f = 0; f < (open ? 5 : 6); f++) {
    Vertex *q[4] = {v[faces[f][0]], v[faces[f][1]], v[faces[f][2]], v[faces[f][3]]};
    MeshNewPolygon(m, Face(), 4, q, 0);
  }
}

// The live polygons of a mesh for the oracle: one line per polygon, its
// point count, 1 when it carries the material tag (or passes the test
// given), then per point its index (by address) and position.
std::string Describe(Mesh *m, const char *material,
                     const std::function<bool(Polygon *)> &picked = nullptr) {
  std::map<Vertex *, int> index;
  std::string text;
  char buf[64];
  for (Polygon *p : LivePolygons(m)) {
    const char *tag = TagText(p, PTAG_MATR);
    bool tagged = picked ? picked(p) : material && tag && !strcmp(tag, material);
    snprintf(buf, sizeof buf, "%d %d", p->vertexCount, tagged ? 1 : 0);
    text += buf;
    for (int k = 0; k < p->vertexCount; k++) {
      Vertex *v = p->vertices[k];
      int id = index.emplace(v, (int)index.size()).first->second;
      float f[3];
      MeshVertexPosF(m, v, f);
      snprintf(buf, sizeof buf, " %d %.9g %.9g %.9g", id, f[0], f[1], f[2]);
      text += buf;
    }
    text += "\n";
  }
  return text + "end\n";
}

// Per mesh: total area, area of the tagged polygons, the signed volume, the
// least and the most polygons holding one edge, and the polygon count.
const char *const kSolidOracle = R"(
import sys
import numpy as np
from collections import Counter
def area_normal(p):
    c = np.zeros(3)
    for i in range(len(p)):
        c += np.cross(p[i], p[(i + 1) % len(p)])
    return 0.5 * c
out = []
polys = []
for line in sys.stdin.read().split('\n'):
    if line.strip() == 'end':
        total = tagged = volume = 0.0
        edges = Counter()
        for tag, ids, p in polys:
            an = area_normal(p)
            a = np.linalg.norm(an)
            total += a
            tagged += a if tag else 0.0
            volume += np.dot(p[0], an) / 3.0
            for i in range(len(ids)):
                edges[frozenset((ids[i], ids[(i + 1) % len(ids)]))] += 1
        uses = list(edges.values()) or [0]
        out += [total, tagged, volume, min(uses), max(uses), len(polys)]
        polys = []
        continue
    f = line.split()
    if not f:
        continue
    n, tag = int(f[0]), int(f[1])
    ids = [int(f[2 + 4 * k]) for k in range(n)]
    p = np.array([[float(x) for x in f[3 + 4 * k:6 + 4 * k]] for k in range(n)])
    polys.append((tag, ids, p))
print(' '.join('%.17g' % x for x in out))
)";

struct DrillRun {
  Mesh *target = MeshCreate();
  Mesh *operand = MeshCreate();
  SolidDrill *drill = SolidDrillCreate();
  DrillRun(bool openTarget = false) {
    AddCube(target, 0, 2, openTarget);
    AddCube(operand, 1, 3);
  }
  ~DrillRun() {
    SolidDrillDestroy(drill);
    MeshDestroy(target);
    MeshDestroy(operand);
  }
  KxResult Run(uint32_t mode, const char *material = nullptr, XObject monitor = nullptr,
               PModelElementGroup *group = nullptr) {
    EXPECT_EQ(SolidDrillAddMesh(drill, operand, nullptr), 0);
    SolidDrillSetElementGroup(drill, group);
    EXPECT_EQ(SolidDrillSetExecuteMesh(drill, target, nullptr, 0), 0);
    KxResult r = SolidDrillExecute(drill, mode, material, monitor);
    EXPECT_EQ(SolidDrillFinalize(drill), 0);
    return r;
  }
};

// Every mode on the overlapping cubes against its closed form: areas for
// the cutting modes, volumes and closed surfaces for the booleans.
TEST(SolidDrill, ModesOnOverlappingCubesMatchClosedForms) {
  struct Want {
    double area, tagged, volume;
    bool closed;
  };
  // Target [0,2]^3 (area 24, volume 8), operand [1,3]^3, overlap [1,2]^3.
  // The material goes to the target pieces inside in mode 2 and to the
  // operand pieces the boolean modes keep (modes 4 to 6).
  const Want want[8] = {
      {3, 0, 0, false},    // keep inside: three unit squares
      {21, 0, 0, false},   // keep outside
      {24, 3, 0, false},   // stencil: the inside part tagged
      {24, 0, 8, true},    // cut only
      {42, 9, 15, true},   // union: three L-shaped operand pieces
      {6, 3, 1, true},     // intersection: the unit cube
      {24, 3, 7, true},    // subtraction
      {48, 0, 16, false},  // cut and merged: both surfaces whole
  };
  std::string input;
  std::vector<uint32_t> counts;
  for (uint32_t mode = 0; mode < 8; mode++) {
    SCOPED_TRACE(mode);
    DrillRun d;
    EXPECT_EQ(d.Run(mode, "steel"), 0);
    counts.push_back(MeshNumPols(d.target));
    input += Describe(d.target, "steel");
  }
  std::vector<double> got = RunPythonOracle(kSolidOracle, input);
  ASSERT_EQ(got.size(), 6u * 8);
  for (uint32_t mode = 0; mode < 8; mode++) {
    const double *g = &got[6 * mode];
    SCOPED_TRACE(mode);
    EXPECT_NEAR(g[0], want[mode].area, 1e-5);
    EXPECT_NEAR(g[1], want[mode].tagged, 1e-5);
    if (want[mode].closed) {
      EXPECT_EQ(g[3], 2) << "an edge with one polygon";
      EXPECT_EQ(g[4], 2) << "an edge with more than two polygons";
    }
    if (mode >= 3)
      EXPECT_NEAR(g[2], want[mode].volume, 1e-5);
  }
  EXPECT_GT(counts[3], 6u);  // cut only: more polygons, same surface
  // Merged: the two surfaces meet along their intersection, four polygons
  // at each edge of it, two elsewhere.
  EXPECT_EQ(got[6 * 7 + 3], 2);
  EXPECT_EQ(got[6 * 7 + 4], 4);
}

// The element group: its four lists by name, and what an execution puts in
// them.  Areas of each polygon list by the numpy oracle (the cut-off or
// copied part of the cubes is three unit squares); the intersecting edges
// are the six unit segments where the operand's faces cross the target's,
// each still an edge of the result.
TEST(SolidDrill, ElementGroupListsWhereEachPolygonCameFrom) {
  const char *const names[4] = {"intersecting", "geometry", "driver", "stencil"};
  struct Want {
    uint32_t mode;
    double geometry, driver, stencil;
  };
  const Want want[] = {{1, 21, 0, 0}, {2, 24, 0, 3}, {6, 21, 3, 0}, {4, 21, 21, 0}};
  std::string input;
  std::vector<double> lengths;
  for (const Want &w : want) {
    SCOPED_TRACE(w.mode);
    PModelElementGroup *group = SolidDrillCreateElementGroup();
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(PModelElementGroupCount(group, 1), 4u);
    for (int i = 0; i < 4; i++) {
      const char *name = nullptr, *id = nullptr;
      EXPECT_EQ(PModelElementGroupName(group, i, &name, 1), 0);
      EXPECT_EQ(PModelElementGroupUserName(group, i, &id, 1), 0);
      EXPECT_STREQ(name, names[i]);
      EXPECT_EQ(std::string(id ? id : ""), std::string("@poly.solidDrill@") + names[i] + "@");
    }
    DrillRun d;
    EXPECT_EQ(d.Run(w.mode, "steel", nullptr, group), 0);
    for (int list = 1; list < 4; list++)
      input += Describe(d.target, nullptr, [&](Polygon *p) {
        return PModelElementGroupTest(group, list, p, 1) == 0;
      });
    // Every listed cut edge lies where the surfaces cross: one coordinate
    // at the target's side 2, another at the operand's side 1.
    MeshEdgeTable *edges = MeshEdgesValidate(d.target);
    double length = 0;
    for (MeshEdge *e = MeshIterateEdges(edges, nullptr); e; e = MeshIterateEdges(edges, e)) {
      if (PModelElementGroupTest(group, 0, e, 1) != 0)
        continue;
      float a[3], b[3];
      MeshVertexPosF(d.target, e->a, a);
      MeshVertexPosF(d.target, e->b, b);
      int twos = 0, ones = 0;
      for (int c = 0; c < 3; c++) {
        double mid = 0.5 * (a[c] + b[c]);
        twos += fabs(mid - 2) < 1e-6, ones += fabs(mid - 1) < 1e-6;
      }
      EXPECT_TRUE(twos == 1 && ones == 1) << a[0] << " " << a[1] << " " << a[2];
      length += sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
    }
    lengths.push_back(length);
    SolidDrillSetElementGroup(d.drill, nullptr);
    PModelElementGroupDestroy(group);
  }
  std::vector<double> got = RunPythonOracle(kSolidOracle, input);
  ASSERT_EQ(got.size(), 6u * 3 * 4);
  for (size_t k = 0; k < 4; k++) {
    SCOPED_TRACE(want[k].mode);
    const double *g = &got[18 * k];
    EXPECT_NEAR(g[0 * 6 + 1], want[k].geometry, 1e-5);
    EXPECT_NEAR(g[1 * 6 + 1], want[k].driver, 1e-5);
    EXPECT_NEAR(g[2 * 6 + 1], want[k].stencil, 1e-5);
    EXPECT_NEAR(lengths[k], 6, 1e-5);
  }
}

// Boolean modes meet an open target: the code, and the drill still runs.
TEST(SolidDrill, OpenMeshesAndBadModes) {
  for (uint32_t mode = 4; mode < 8; mode++) {
    DrillRun d(true);
    EXPECT_EQ(d.Run(mode), (KxResult)0x85200007u) << mode;
  }
  DrillRun d;
  EXPECT_EQ(SolidDrillAddMesh(d.drill, d.operand, nullptr), 0);
  EXPECT_EQ(SolidDrillExecute(d.drill, 1, nullptr, nullptr), (KxResult)0x80000000u);
  EXPECT_EQ(SolidDrillSetExecuteMesh(d.drill, d.target, nullptr, 0), 0);
  EXPECT_EQ(SolidDrillExecute(d.drill, 9, nullptr, nullptr), (KxResult)0x80000000u);
  EXPECT_EQ(MeshNumPols(d.target), 6u);
  EXPECT_EQ(SolidDrillFinalize(d.drill), 0);
}

// A monitor: the drill announces the polygons of its pass and steps once
// per polygon; an answer of -1 stops it with that code; the symmetry switch
// is back as it was either way.
struct Monitor {
  XObjectPair obj;
  XCOMMethod methods[5];
  std::vector<uint32_t> totals;
  int steps = 0, stopAt = -1;
};
Monitor *gMonitor;
KxResult MonitorTotal(XObject, uint32_t n) {
  gMonitor->totals.push_back(n);
  return 0;
}
KxResult MonitorStep(XObject, uint32_t) {
  return ++gMonitor->steps == gMonitor->stopAt ? (KxResult)-1 : 0;
}

TEST(SolidDrill, MonitorStepsAndStopsAndSymmetryIsRestored) {
  for (int stop : {-1, 3}) {
    SCOPED_TRACE(stop);
    Monitor m;
    memset(&m.obj, 0, sizeof m.obj);
    m.methods[3] = (XCOMMethod)MonitorTotal;
    m.methods[4] = (XCOMMethod)MonitorStep;
    m.obj.methods = m.methods;
    m.stopAt = stop;
    gMonitor = &m;
    for (uint32_t before : {0u, 1u}) {
      SymSetActive(before);
      DrillRun d;
      m.totals.clear();
      m.steps = 0;
      KxResult r = d.Run(1, nullptr, &m.obj);
      EXPECT_EQ(SymSetActive(0), before);
      if (stop < 0) {
        EXPECT_EQ(r, 0);
        ASSERT_EQ(m.totals.size(), 1u);
        EXPECT_EQ(m.totals[0], 6u);
        EXPECT_EQ(m.steps, 6);
      } else {
        EXPECT_EQ(r, (KxResult)-1);
        EXPECT_EQ(m.steps, 3);
      }
    }
  }
  SymSetActive(0);
}

// Out of memory at every allocation of a boolean drill that keeps an
// element group: each failing run comes back as 0x80000002 with all it
// allocated released, and the symmetry switch is on again after every run,
// as it was before.
struct SweepState {
  int wrongSymmetry = 0;
};

void DestroyMeshArm(void *m) { MeshDestroy((Mesh *)m); }
void DestroyGroupArm(void *g) { PModelElementGroupDestroy((PModelElementGroup *)g); }

void DrillOnce(void *data) {
  SweepState *state = (SweepState *)data;
  Mesh *target = MeshCreate();
  CkptArm1(1, DestroyMeshArm, target);
  Mesh *operand = MeshCreate();
  CkptArm1(1, DestroyMeshArm, operand);
  AddCube(target, 0, 2);
  AddCube(operand, 1, 3);
  SolidDrill *drill = SolidDrillCreate();
  CkptArm1(1, Arm1<SolidDrill *, SolidDrillDestroy>, drill);
  PModelElementGroup *group = SolidDrillCreateElementGroup();
  if (!group)
    CkptRecover((KxResult)0x80000002u);
  CkptArm1(1, DestroyGroupArm, group);
  SolidDrillSetElementGroup(drill, group);
  KxResult r = SolidDrillAddMesh(drill, operand, nullptr);
  if (!r)
    r = SolidDrillSetExecuteMesh(drill, target, nullptr, 0);
  if (!r) {
    SymSetActive(1);
    r = SolidDrillExecute(drill, 6, nullptr, nullptr);
    state->wrongSymmetry += SymSetActive(0) != 1;
    SolidDrillFinalize(drill);
  }
  if (r)
    CkptRecover(r);
}

TEST(SolidDrill, AllocationFailuresReleaseEverythingAndRestoreSymmetry) {
  SweepState state;
  EXPECT_GT(SweepAllocationFailures(DrillOnce, &state), 100);
  EXPECT_EQ(state.wrongSymmetry, 0);
}

}  // namespace
