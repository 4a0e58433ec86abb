// ctest label: thread (also run under ThreadSanitizer)
// Valid meta-data read on eight threads without the lock while two threads
// validate stale kinds of other meshes and, mid-run, a new kind is defined
// (a new slot of every mesh) and validated on the readers' mesh (a new
// point slot under the readers' feet): every read sees the data built
// before, and each (kind, mesh) is made exactly once, also when the eight
// readers ask for an entry no one has made yet at the same moment.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <map>
#include <thread>

#include <brevik/xtra.h>

#include "faultinject.h"
#include "meshtest.h"
#include "talmor/pvmath.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// ---- A counting kind and a kind with a point slot ------------------------------------

std::map<Mesh *, int> gIds;  // filled before the threads start, then only read
std::atomic<int> gCreates[2][64];

int IdOf(Mesh *m) {
  auto it = gIds.find(m);
  return it == gIds.end() ? 63 : it->second;
}

void *CountCreate(Mesh *mesh) {
  gCreates[0][IdOf(mesh)].fetch_add(1);
  return new int(IdOf(mesh));
}
void CountFree(void *data) { delete (int *)data; }
const MeshMetaCallbacks kCount = {CountCreate, CountFree, nullptr, nullptr, 0};

// The point slot's values: each point's index in the mesh's list.
struct PointSlot {
  Xtra *slot;
};
void *SlotCreate(Mesh *mesh) {
  gCreates[1][IdOf(mesh)].fetch_add(1);
  PointSlot *s = new PointSlot;
  s->slot = XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), MeshInstRoot(mesh), sizeof(uint32_t),
                      nullptr, nullptr);
  return s;
}
void SlotFree(void *data) {
  PointSlot *s = (PointSlot *)data;
  XtraFree(s->slot);
  delete s;
}
int32_t SlotValidate(void *data, Mesh *mesh, uint32_t) {
  PointSlot *s = (PointSlot *)data;
  for (int32_t i = 0; Vertex *v = MeshVrtByIndex(mesh, i); i++)
    *(uint32_t *)XtraGetAlloc(s->slot, v) = (uint32_t)i;
  return 1;
}
const MeshMetaCallbacks kSlot = {SlotCreate, SlotFree, SlotValidate, nullptr, 0};

constexpr int kReaders = 8;
constexpr int kReadsPerReader = 1000000 / kReaders;  // each read: three entries
constexpr int kMeshesPerValidator = 24;

TEST(MeshMetaThreads, ReadersOfValidEntriesMeetValidatorsAndANewSlot) {
  MeshMeta *count = MeshMetaDefine("thr.count", &kCount, 0x3, 0);
  ASSERT_NE(count, nullptr);
  Mesh *readers = QuadGrid(30);
  std::vector<Mesh *> others[2];
  gIds[readers] = 0;
  for (int t = 0; t < 2; t++)
    for (int i = 0; i < kMeshesPerValidator; i++) {
      Mesh *m = QuadGrid(6);
      gIds[m] = 1 + t * kMeshesPerValidator + i;
      others[t].push_back(m);
      // Valid once, then made stale: the validators find every kind stale.
      MeshPPValidate(m);
      MeshICValidate(m);
      MeshMetaValidate(count, m);
      MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    }
  // What the readers must see: the positions and polygon counts of the points.
  MeshPointPositions *positions = MeshPPValidate(readers);
  MeshIC *ic = MeshICValidate(readers);
  std::vector<Vertex *> points = LivePoints(readers);
  std::vector<uint32_t> polyCount;
  for (Vertex *v : points) {
    uint32_t n = 0;
    MeshICPolygonList(ic, v, &n);
    polyCount.push_back(n);
  }

  std::atomic<int> ready{0}, done{0}, progress{0};
  std::atomic<bool> slotMade{false};  // readers go on reading until the new slot is made
  std::atomic<long> wrong{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; r++)
    threads.emplace_back([&, r] {
      EnsureCkptBlock();  // the validations open checkpoint frames
      ready.fetch_add(1);
      while (ready.load() < kReaders + 2) {
      }
      // All eight ask at once for an entry no one has made.
      void *first = MeshMetaValidate(count, readers);
      for (int k = 0; k < kReadsPerReader || !slotMade.load(); k++) {
        size_t i = (size_t)(k * 7 + r) % points.size();
        if (MeshMetaValidate(count, readers) != first || !first)
          wrong.fetch_add(1);
        MeshPointPositions *pp = MeshPPValidate(readers);
        const float *f = MeshPPosition(pp, points[i]);
        double at[3];
        MeshVertexPos(readers, points[i], at);
        if (pp != positions || !f || f[0] != (float)at[0] || f[1] != (float)at[1])
          wrong.fetch_add(1);
        uint32_t n = 0;
        MeshICPolygonList(MeshICValidate(readers), points[i], &n);
        if (n != polyCount[i])
          wrong.fetch_add(1);
        if (k == kReadsPerReader / 4)
          progress.fetch_add(1);
      }
      done.fetch_add(1);
      free(OPAL_CkptData());
    });
  for (int t = 0; t < 2; t++)
    threads.emplace_back([&, t] {
      EnsureCkptBlock();  // the validations open checkpoint frames
      ready.fetch_add(1);
      while (ready.load() < kReaders + 2) {
      }
      for (Mesh *m : others[t]) {
        if (!MeshPPValidate(m) || !MeshICValidate(m) || !MeshGNValidate(m) ||
            !MeshMetaValidate(count, m) || !MeshEdgeIndexValidate(m))
          wrong.fetch_add(1);
      }
      free(OPAL_CkptData());
    });
  // Mid-run: a new kind (a slot on every mesh) and its point slot on the readers' mesh.
  while (progress.load() < kReaders / 2) {
  }
  MeshMeta *slot = MeshMetaDefine("thr.slot", &kSlot, 0x3, 0);
  PointSlot *made = (PointSlot *)MeshMetaValidate(slot, readers);
  EXPECT_EQ(done.load(), 0) << "the readers ended before the new slot";
  slotMade.store(true);
  for (std::thread &th : threads)
    th.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_NE(made, nullptr);
  for (size_t i = 0; i < points.size(); i++)
    ASSERT_EQ(*(uint32_t *)XtraFastGetDB(made->slot, points[i]), (uint32_t)i);
  // One create per (kind, mesh).
  EXPECT_EQ(gCreates[0][0].load(), 1);
  EXPECT_EQ(gCreates[1][0].load(), 1);
  for (int id = 1; id <= 2 * kMeshesPerValidator; id++)
    EXPECT_EQ(gCreates[0][id].load(), 1) << id;
  for (int t = 0; t < 2; t++)
    for (Mesh *m : others[t])
      MeshDestroy(m);
  MeshDestroy(readers);
}

}  // namespace
