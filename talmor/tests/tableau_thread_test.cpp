// ctest label: thread
// Render workers on one Tableau: eight threads expand the same proxy
// stand-ins and slice the same shaders while evaluating their slices; every
// proxy is expanded once and the elements equal those of one thread.
#include <string.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>

#include "faultinject.h"
#include "svectest.h"
#include "tblxtest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartTableauProgram, StopTableauProgram, true);

constexpr int kProxies = 64, kChildren = 3, kShaders = 4, kThreads = 8;

// Set before the workers start and only read by them.
int32_t gPacket = -1;  // the float the layers count in

// Adds 1 on each call, so a float cleared beforehand ends up holding the number of layers that
// ran.
void Count(void *, GV *sample, int32_t) { *(float *)GVTypePacketFast(sample, gPacket) += 1; }
const LShaderLayerFuncs kCount = {NULL, Count, NULL, NULL, NULL, NULL};

// Holds the mocks and the objects made from them, shared by both Tableaus. The objects keep the
// addresses of the mocks, so the two mock vectors have their full size from the start and must not
// grow.
struct World {
  std::vector<MockElt> proxies = std::vector<MockElt>(kProxies);
  std::vector<MockElt> children = std::vector<MockElt>(kProxies * kChildren);
  std::vector<XObject> objects;
  ~World() {
    for (XObject o : objects)
      XObjectRelease(o);
  }
  // A Tableau with the proxies, their children not yet added.
  Tableau *Build(std::vector<TableauElt *> *elements) {
    Tableau *t = nullptr;
    EXPECT_EQ(Catch([&] { t = TableauCreate(0, 0); }), 0);
    for (int p = 0; p < kProxies; p++) {
      // Relies on Make having put the proxies first, so that objects[p] is proxy p.
      XObject o = objects[(size_t)p];
      EXPECT_EQ(Catch([&] { elements->push_back(TableauAddElement(t, o, NULL)); }), 0);
    }
    return t;
  }
  void Make() {
    for (int p = 0; p < kProxies; p++)
      objects.push_back(MakeElementObject(1u << TABLEAU_PROXY, &proxies[(size_t)p]));
    for (int p = 0; p < kProxies; p++)
      for (int c = 0; c < kChildren; c++) {
        // The first child of each proxy is also a light, so three children give four sub-elements.
        XObject o = MakeElementObject(1u << TABLEAU_SURFACE | (c == 0 ? 1u << TABLEAU_LIGHT : 0),
                                      &children[(size_t)(p * kChildren + c)]);
        objects.push_back(o);
        // Borrowed: the reference belongs to objects, which releases it once.
        proxies[(size_t)p].children.push_back(o);
      }
  }
};

// What one proxy element holds once expanded: its sub-elements' objects and kinds.
std::vector<std::pair<XObject, uint32_t>> Subs(TableauElt *proxy) {
  // Objects can be compared between the two Tableaus because both were built from the same ones.
  std::vector<std::pair<XObject, uint32_t>> out;
  for (int32_t i = 0; i < TableauEltSubCount(proxy); i++) {
    TableauElt *e = TableauEltSubByIndex(proxy, i);
    out.push_back({TableauEltObject(e), TableauEltType(e)});
    EXPECT_EQ(TableauEltParent(e), proxy);
  }
  return out;
}

TEST(TableauThreads, WorkersExpandProxiesAndSliceSharedShadersTogether) {
  const char *packet = VPacketName("sample", 0);
  ASSERT_TRUE(packet);
  gPacket = VPacketOffset("sample", packet);
  World w;
  w.Make();

  // The shaders: shader s has s + 2 counting layers writing the packet.
  std::vector<XObject> shaders;
  // The layer counts 2 to 5 differ, so a slice of the wrong shader gives a wrong number.
  for (int s = 0; s < kShaders; s++) {
    XObject shader = MakeShader();
    shaders.push_back(shader);
    ASSERT_EQ(Catch([&] {
                for (int l = 0; l < s + 2; l++) {
                  LShaderAddLayer(shader, l, &kCount, "count", LSHADERf_ALWAYS, NULL);
                  LShaderAddPacket(shader, packet, VTYPE_WRITE);
                }
              }),
              0);
  }
  ObjectRef type = MakeType("sample", {{packet, VTYPE_WRITE}});

  std::vector<TableauElt *> single, shared;
  Tableau *one = w.Build(&single);
  for (TableauElt *e : single)
    ASSERT_EQ(Catch([&] { TableauProxyEltSample(e); }), 0);
  // The run on one thread has sampled these same mocks, so the counts start again from 0.
  for (MockElt &m : w.proxies)
    m.samples = 0;

  Tableau *t = w.Build(&shared);
  std::atomic<int> failures{0};
  RunTogether(kThreads, [&](int id) {
    // One sample per worker, as the layers write to it; the type is shared.
    GV *sample = GVCreate("sample", type.get(), 0);
    if (!sample) {
      failures++;
      return;
    }
    for (int round = 0; round < kProxies; round++) {
      // 7 and 64 have no common factor, so each worker reaches every proxy once in its 64 rounds.
      // The start differs by worker: number 1 takes 13, 20, 27 and so on.
      TableauElt *e = shared[(size_t)((round * 7 + id * 13) % kProxies)];
      if (Catch([&] { TableauProxyEltSample(e); }) != 0 || !TableauProxyEltWasSampled(e))
        failures++;
      // Workers 0 and 4 ask for the same shader in the same round, so slices of one shader are
      // made side by side.
      XObject shader = shaders[(size_t)((round + id) % kShaders)], slice = NULL;
      if (TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type.get(), NULL, &slice) != 0) {
        failures++;
        continue;
      }
      for (int k = 0; k < 16; k++) {
        *(float *)GVTypePacketFast(sample, gPacket) = 0;
        TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample);
        // In round 5 worker 2 uses shader 7 % 4 = 3, which has 5 layers, so 5 is expected.
        if (*(float *)GVTypePacketFast(sample, gPacket) != (float)((round + id) % kShaders + 2))
          failures++;
      }
      XObjectRelease(slice);
    }
    GVDestroy(sample);
  });
  EXPECT_EQ(failures.load(), 0);

  for (int p = 0; p < kProxies; p++) {
    SCOPED_TRACE(p);
    EXPECT_EQ(w.proxies[(size_t)p].samples.load(), 1);  // once, whoever came first
    // The order of the sub-elements must match as well, not only the set.
    EXPECT_EQ(Subs(shared[(size_t)p]), Subs(single[(size_t)p]));
  }
  for (int k = 0; k < TABLEAU_KINDS; k++)
    EXPECT_EQ(TableauEltCount(t, k), TableauEltCount(one, k)) << k;
  // 64 * 3 = 192 surfaces; a proxy expanded twice would raise the count.
  EXPECT_EQ(TableauEltCount(t, TABLEAU_SURFACE), kProxies * kChildren);
  EXPECT_EQ(TableauEltCount(t, TABLEAU_LIGHT), kProxies);
  EXPECT_EQ(Catch([&] {
              TableauDestroy(t);
              TableauDestroy(one);
            }),
            0);
  for (XObject s : shaders)
    XObjectRelease(s);
}

}  // namespace
