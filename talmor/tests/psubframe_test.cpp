// ctest label: thread
// Multiresolution node frames read from worker threads: with the caches
// filled on the main thread every worker reads the same frames; with the
// caches emptied by a moved cage the workers compute the frames afresh and
// fill nothing (only the main thread fills caches).
#include <gtest/gtest.h>

#include <math.h>

#include <thread>
#include <vector>

#include "../../ptch/ptchint.h"
#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

struct Frame {
  float f[9];
  int32_t made;
};

std::vector<Frame> Frames(PSUBChannel *ch, int32_t cache) {
  std::vector<Frame> out(ch->nodes.count);
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    out[i].made = PSUBNodeFrame(ch, PSUB_NODE(ch, i), cache, out[i].f, out[i].f + 3, out[i].f + 6);
  return out;
}

int32_t CachedPolys(PSUBChannel *ch, Mesh *mesh) {
  int32_t n = 0;
  for (Polygon *p : LivePolygons(mesh))
    if (PSUBPolyRec *r = PSUBPolyRecOf(ch, p))
      n += (r->flags & 0x1) != 0;
  return n;
}

TEST(PsubFrameThreads, WorkersReadFilledCachesAndFillNone) {
  Mesh *mesh = MeshCreate();
  const int nu = 12, nv = 8;
  std::vector<Vertex *> v;
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++) {
      double a = 2 * M_PI * i / nu, b = 2 * M_PI * j / nv, r = 2 + 0.7 * cos(b);
      double p[3] = {r * cos(a), r * sin(a), 0.7 * sin(b)};
      v.push_back(MeshNewVertex(mesh, p));
    }
  PolyType *psub = PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B'));
  auto at = [&](int i, int j) { return v[(size_t)(((i + nu) % nu) * nv + (j + nv) % nv)]; };
  for (int i = 0; i < nu; i++)
    for (int j = 0; j < nv; j++) {
      Vertex *q[4] = {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)};
      MeshNewPolygon(mesh, psub, 4, q, 0);
    }
  MeshChangeEvent(mesh, 0x3);
  PSUBSetMultiReso(mesh, 1);
  PSUBSetLevel(mesh, 3);
  PSUBSetCurrentLevel(mesh, 3);
  PSUBChannel *ch = PSUBGeometry(mesh);
  ASSERT_TRUE(ch->flags & 0x1);
  std::vector<Frame> fresh = Frames(ch, 0);
  EXPECT_EQ(CachedPolys(ch, mesh), 0);  // computing afresh leaves the caches alone
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round ? "caches emptied" : "caches filled");
    if (round == 0) {
      Frames(ch, 1);  // the main thread fills them
      EXPECT_EQ(CachedPolys(ch, mesh), nu * nv);
    } else {
      double p[3];
      MeshVertexPos(mesh, v[0], p);
      MeshVertexSet(mesh, v[0], p);  // the same place: the frames stay, the caches go
      MeshChangeEvent(mesh, 0x20);
      ch = PSUBGeometry(mesh);
      EXPECT_EQ(CachedPolys(ch, mesh), 0);
    }
    std::vector<std::vector<Frame>> seen(8);
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; w++)
      workers.push_back(EngineThread([&, w] { seen[(size_t)w] = Frames(ch, 1); }));
    for (std::thread &t : workers)
      t.join();
    for (int w = 0; w < 8; w++)
      for (uint32_t i = 0; i < ch->nodes.count; i++) {
        ASSERT_EQ(seen[(size_t)w][i].made, fresh[i].made) << w << " " << i;
        for (int k = 0; k < 9; k++)
          ASSERT_NEAR(seen[(size_t)w][i].f[k], fresh[i].f[k], 1e-6) << w << " " << i;
      }
    if (round == 1) {
      EXPECT_EQ(CachedPolys(ch, mesh), 0);  // the workers filled nothing
    }
  }
  MeshDestroy(mesh);
}

}  // namespace
