// Element removal, point sorting, polygons built from a prototype and the
// polygon tag queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Inside a batch the list keeps the deleted point: 3 listed, 1 dead, 2 live. The end of the batch
// takes it out of the list.
TEST(MeshRemove, ADeletedPointStaysCountedAsDeadUntilTheBatchEnds) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 3);
  PortRecorder port(m->port);
  MeshBatchBegin(m);
  MeshFreeVertex(m, v[1]);
  EXPECT_EQ(MeshNumDeadVrts(m), 1u);
  EXPECT_EQ(MeshNumVrts(m), 2u);
  EXPECT_EQ(MeshListCount(m, MESH_KIND_POINT), 3u);
  EXPECT_TRUE(port.events.empty());
  MeshBatchEnd(m);
  EXPECT_EQ(MeshListCount(m, MESH_KIND_POINT), 2u);
  // Nothing is sent during the batch. Its end sends the meta-data notice first and then one change
  // event.
  EXPECT_EQ(port.CodesFor(m), (std::vector<uint32_t>{kMetaNote, MESH_CHG_POINTS}));
  MeshDestroy(m);
}

TEST(MeshRemove, AnInstanceDeletingASourcePolygonLeavesTheSourceWhole) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 3);
  Polygon *p = MeshNewPolygon(base, Face(), 3, v.data(), 0);
  MeshInst *inst = MeshInstCreate(base, 0);
  MeshFreePolygon(inst, p);
  EXPECT_TRUE(MeshFlags(inst) & MESH_OWNS_POLYGONS);
  EXPECT_EQ(MeshNumPols(inst), 0u);
  EXPECT_EQ(MeshNumPols(base), 1u);
  // The polygon itself belongs to the source, so a deletion mark left on it by the instance would
  // show in the source too.
  EXPECT_EQ(p->hdr.flags & (MESH_ELT_DELETED | MESH_ELT_COPIED), 0);
  MeshDestroy(base);
}

// The points lie at x = 3, 1 and 2. While v[2] waits for removal a sort leaves the order alone, so
// v[0] stays first although 3 is greater than 1. The same call after the batch puts v[1] first.
TEST(MeshRemove, SortingWaitsForPendingDeletions) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {3, 0, 0, 1, 0, 0, 2, 0, 0});
  // The third argument is the pointer given last to MeshSortVrts, here the mesh, which the
  // comparison needs to read positions.
  auto byX = [](const void *a, const void *b, void *mesh) {
    float x = MeshVertexPosV((Mesh *)mesh, (Vertex *)a)[0];
    float y = MeshVertexPosV((Mesh *)mesh, (Vertex *)b)[0];
    return x < y ? -1 : x > y ? 1 : 0;
  };
  MeshBatchBegin(m);
  MeshFreeVertex(m, v[2]);
  MeshSortVrts(m, byX, m);
  EXPECT_EQ(LivePoints(m), (std::vector<Vertex *>{v[0], v[1]}));
  EXPECT_EQ(MeshListElement(m, MESH_KIND_POINT, 0), v[0]);
  MeshBatchEnd(m);
  MeshSortVrts(m, byX, m);
  EXPECT_EQ(LivePoints(m), (std::vector<Vertex *>{v[1], v[0]}));
  // Moving v[0] to 0.5, below the 1 of v[1], makes the next sort swap the two back.
  float f[3] = {0.5f, 0, 0};
  MeshVertexSetF(m, v[0], f);
  MeshSortVrts(m, byX, m);
  EXPECT_EQ(LivePoints(m), (std::vector<Vertex *>{v[0], v[1]}));
  MeshDestroy(m);
}

TEST(MeshRemove, APrototypeGivesItsTypeTagsFlagsAndCornerValues) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 4);
  Polygon *proto = MeshNewPolygon(m, Face(), 4, v.data(), 0);
  PTagSet(proto, PTAG_PART, "arm");
  proto->hdr.flags |= 0x0001;
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
  float c[2] = {0.25f, 0.75f};
  VMapPSet(uv, v[2], proto, c);
  // Set after the prototype was made, so the prototype lacks this tag. A polygon that took the
  // mesh's defaults would show it.
  MeshSetDefaultTag(m, PTAG_SMGP, "z");
  struct Case {
    PolyType *type;
    // Reversing depends on the type: a face keeps its first point and turns the rest (0 3 2 1),
    // while the open type turns the whole list (3 2 1 0).
    int32_t reverse;
    std::vector<int> order;
  } cases[] = {{Face(), 1, {0, 3, 2, 1}}, {OpenType(), 1, {3, 2, 1, 0}}, {Face(), 0, {0, 1, 2, 3}}};
  for (const Case &k : cases) {
    // One prototype serves each case by having its type overwritten in place; its tags, flag and
    // corner value stay.
    proto->type = k.type;
    Polygon *p = MeshNewPolygonProto(m, proto, 4, v.data(), k.reverse);
    ASSERT_NE(p, nullptr);
    std::vector<int> got;
    for (int i = 0; i < 4; i++)
      got.push_back(int(std::find(v.begin(), v.end(), p->vertices[i]) - v.begin()));
    EXPECT_EQ(got, k.order);
    EXPECT_EQ(p->type, k.type);
    EXPECT_EQ(p->tagCount, proto->tagCount);  // the prototype's tags, not the mesh's default
    EXPECT_EQ(PTagGet(p, PTAG_SMGP), nullptr);
    EXPECT_STREQ(PTagGet(p, PTAG_PART), "arm");
    EXPECT_TRUE(p->hdr.flags & 0x0001);
    // The new polygon has the prototype's own points, so the value is found by point, wherever
    // reversing put it. Only v[2] had one; v[1] must give null.
    const float *got2 = VMapEGet(uv, v[2], p);
    ASSERT_NE(got2, nullptr);
    EXPECT_EQ(got2[1], 0.75f);
    EXPECT_EQ(VMapEGet(uv, v[1], p), nullptr);
  }
  Polygon *bare = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  // With no tags on the prototype the new polygon has none either, even though the mesh still has
  // a default tag.
  PTagDelete(bare);
  EXPECT_EQ(MeshNewPolygonProto(m, bare, 3, v.data() + 1, 0)->tagCount, 0u);
  MeshRetypePolygon(m, bare, OpenType());
  EXPECT_EQ(bare->type, OpenType());
  MeshDestroy(m);
}

// A prototype of another mesh hands its corner values over by place: the
// k-th point given takes the prototype's k-th corner value (assigned, so a
// point's first value is continuous), reversed lists included; a list of
// another length takes none.
TEST(MeshRemove, APrototypeOfOtherPointsGivesItsValuesByPlace) {
  Mesh *src = MeshCreate();
  std::vector<Vertex *> sv = AddLine(src, 4);
  Polygon *proto = MeshNewPolygon(src, Face(), 4, sv.data(), 0);
  VMap *uv = VMapFindPublic(src, VMAP_TXUV, "uv", 1);
  // Each place gets its own pair, so a value handed to the wrong place shows. For k = 1 it is
  // 0.125 and 0.75; these fractions are exact in binary, which allows comparing with EXPECT_EQ.
  for (int k = 0; k < 4; k++) {
    float c[2] = {0.125f * k, 1.0f - 0.25f * k};
    VMapPSet(uv, sv[k], proto, c);
  }
  Mesh *m = MeshInstCreate(src, 0);
  std::vector<Vertex *> v = AddLine(m, 4);
  // Reversing changes the corner order of the new polygon but not the pairing: v[k] takes value k
  // in both passes. The second pass meets values equal to those already there, so the points stay
  // continuous.
  for (int32_t reverse : {0, 1}) {
    Polygon *p = MeshNewPolygonProto(m, proto, 4, v.data(), reverse);
    ASSERT_NE(p, nullptr);
    VMap *layer = VMapFindInst(m, uv, 0);
    ASSERT_NE(layer, nullptr);
    for (int k = 0; k < 4; k++) {
      const float *got = VMapEval(layer, v[k], p);
      ASSERT_NE(got, nullptr) << k;
      EXPECT_EQ(got[0], 0.125f * k);
      EXPECT_EQ(got[1], 1.0f - 0.25f * k);
      EXPECT_EQ(VMapPGet(layer, v[k], p), nullptr);  // the first value went continuous
    }
  }
  Polygon *tri = MeshNewPolygonProto(m, proto, 3, v.data(), 0);
  EXPECT_EQ(VMapPGet(VMapFindInst(m, uv, 0), v[0], tri), nullptr);
  MeshDestroy(src);
}

// Tags are listed in ascending order of type, and looking one up by its type must return the very
// pointer that the index gave, since EXPECT_EQ on char pointers compares addresses.
TEST(PolygonTags, LookupCountAndIndex) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 3);
  Polygon *p = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  PTagSet(p, PTAG_PICK, "sel");
  uint32_t n = PTagCount(p);
  ASSERT_GE(n, 3u);  // MATR, PART, PICK
  uint32_t last = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t type = 0;
    const char *text = PTagGetByIndex(p, (int32_t)i, &type);
    ASSERT_NE(text, nullptr);
    EXPECT_GE(type, last);
    last = type;
    EXPECT_EQ(PTagGet(p, type), text);
  }
  // The index just below the range and the one just past it both give null, and the type output
  // may be null.
  EXPECT_EQ(PTagGetByIndex(p, -1, nullptr), nullptr);
  EXPECT_EQ(PTagGetByIndex(p, (int32_t)n, nullptr), nullptr);
  EXPECT_EQ(PTagGet(p, PTAG_SMGP), nullptr);
  MeshDestroy(m);
}

// The text is a list split at semicolons, and a name matches only a whole item, case included. So
// "le" does not match "leg", and "arm;leg" is not an item of itself. The gap in "a;;b" counts as
// an empty item; a null text matches nothing.
TEST(PolygonTags, ItemsOfATagText) {
  struct Case {
    const char *text, *name;
    int32_t want;
  } cases[] = {{"arm;leg;head", "leg", 1}, {"arm;leg", "le", 0},   {"arm;leg", "arm;leg", 0},
               {"arm", "arm", 1},          {"", "arm", 0},         {nullptr, "arm", 0},
               {"a;;b", "", 1},            {"head;", "head", 1},  {"Arm", "arm", 0}};
  for (const Case &c : cases)
    EXPECT_EQ(PTagMatch(c.text, c.name), c.want) << (c.text ? c.text : "null") << " / " << c.name;
}

// Each byte of the string is one group, and two strings count as different when they share none:
// "ab" and "bc" share b and give 0, "ab" and "cd" give 1. No tag against a null string is not a
// difference.
TEST(PolygonTags, SmoothingGroupsShareAGroupAsSetsDo) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 3);
  Polygon *p = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  PTagSet(p, PTAG_SMGP, nullptr);
  EXPECT_EQ(SMGPTagsAreDifferent(p, nullptr), 0);
  EXPECT_EQ(SMGPTagsAreDifferent(p, "a"), 1);
  PTagSet(p, PTAG_SMGP, "ab");
  EXPECT_EQ(SMGPTagsAreDifferent(p, "bc"), 0);
  EXPECT_EQ(SMGPTagsAreDifferent(p, "cd"), 1);
  // An empty or null string names no group, so it shares none with "ab".
  EXPECT_EQ(SMGPTagsAreDifferent(p, ""), 1);
  EXPECT_EQ(SMGPTagsAreDifferent(p, nullptr), 1);
  // Groups above 0x7F: a signed walk would step past the shared group.
  PTagSet(p, PTAG_SMGP, "a\xE9");
  EXPECT_EQ(SMGPTagsAreDifferent(p, "\xE9"), 0);
  // Random group strings against set intersection.
  std::mt19937 rng(41);
  // The fixed seed repeats the same 500 pairs in each run, so the round number in a failure
  // message identifies its pair.
  for (int round = 0; round < 500; round++) {
    // Sets of unsigned char drop duplicates and iterate in ascending unsigned order. The strings
    // built from them are therefore sorted with bytes above 0x7F last, and set_intersection gets
    // the sorted input it requires.
    std::set<unsigned char> a, b;
    int na = 1 + rng() % 6, nb = 1 + rng() % 6;
    // Draws until the set has its size, since a repeated byte adds nothing. Bytes run from 1 to
    // 255 because a zero would end the C string early.
    while ((int)a.size() < na)
      a.insert((unsigned char)(1 + rng() % 255));
    while ((int)b.size() < nb)
      b.insert((unsigned char)(1 + rng() % 255));
    std::string sa(a.begin(), a.end()), sb(b.begin(), b.end());
    PTagSet(p, PTAG_SMGP, sa.c_str());
    std::vector<unsigned char> common;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
    EXPECT_EQ(SMGPTagsAreDifferent(p, sb.c_str()), common.empty() ? 1 : 0) << round;
  }
  MeshDestroy(m);
}

}  // namespace
