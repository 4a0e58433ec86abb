// Polygon tags: shared records with reference counts, the sorted tag array,
// the normal form of smoothing groups, default tags and failures.
#include <gtest/gtest.h>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// A type code made by this test, so that edits are tried on a type besides the PTAG_ ones.
const uint32_t kUSER = MESH_CODE('U', 'S', 'E', 'R');

TEST(PTag, SameTypeAndTextShareOneRecordUntilTheLastPolygonLetsGo) {
  Mesh *m = MeshCreate();
  // A null text takes a default tag off the mesh. With both gone, the new polygons start without
  // tags, so the count of 1 and tags[0] below speak of the material alone.
  MeshSetDefaultTag(m, PTAG_MATR, nullptr);
  MeshSetDefaultTag(m, PTAG_PART, nullptr);
  std::vector<Vertex *> v = AddLine(m, 3);
  Polygon *a = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  Polygon *b = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  // Taken after both polygons exist, so the difference of one further down comes from the two
  // PTagSet calls.
  uint32_t before = PTagRegistryCount();
  PTagSet(a, PTAG_MATR, "Shared material");
  PTagSet(b, PTAG_MATR, "Shared material");
  ASSERT_EQ(a->tagCount, 1u);
  PTag *t = a->tags[0];
  EXPECT_EQ(b->tags[0], t);
  EXPECT_EQ(t->refs, 2u);
  EXPECT_EQ(PTagRegistryCount(), before + 1);
  PTagDelete(a);
  EXPECT_EQ(a->tags, nullptr);
  // Reading t is still valid here because b holds a reference; after the next delete the record is
  // gone, so only the registry count is checked.
  EXPECT_EQ(t->refs, 1u);
  PTagDelete(b);
  EXPECT_EQ(PTagRegistryCount(), before);
  MeshDestroy(m);
}

TEST(PTag, DefaultMaterialOnTwoPolygonsIsOneRecord) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 3);
  // Taken before the first polygon, unlike in the test above, so that the records of the default
  // tags are counted too.
  uint32_t before = PTagRegistryCount();
  Polygon *a = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  Polygon *b = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  // MATR "Default" and PART "Default": two records, each referenced twice.
  EXPECT_EQ(PTagRegistryCount(), before + 2);
  EXPECT_EQ(a->tags[0], b->tags[0]);
  // Exactly the two polygons count: the mesh's own default setting holds no reference.
  EXPECT_EQ(a->tags[0]->refs, 2u);
  MeshDeleteElement(m, MESH_KIND_POLYGON, a);
  EXPECT_EQ(b->tags[0]->refs, 1u);
  MeshDeleteElement(m, MESH_KIND_POLYGON, b);
  EXPECT_EQ(PTagRegistryCount(), before);
  MeshDestroy(m);
}

TEST(PTag, SmoothingGroupsAreStoredAsTheirDistinctSortedBytes) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 3);
  Polygon *p = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  struct Case {
    const char *in, *want;
  } cases[] = {{"b a b", " ab"}, {"", ""}, {"zzz", "z"}, {"\xff\x01", "\x01\xff"}};
  // Bytes sort as unsigned values: 0x01 comes before 0xff, and in "b a b" the space (0x20) counts
  // as a group, is kept once and leads.
  for (const Case &c : cases) {
    PTagSet(p, PTAG_SMGP, c.in);
    EXPECT_STREQ(TagText(p, PTAG_SMGP), c.want) << c.in;
  }
  std::string all;
  // Byte 0 is left out because it would end the string.
  for (int b = 255; b >= 1; b--)
    all.push_back((char)b);
  PTagSet(p, PTAG_SMGP, all.c_str());
  // 255 distinct bytes go in and 127 stay. The first being 1 shows that sorting comes before the
  // cut: cutting the descending input first would keep 255 down to 129, and the text would start
  // with 129.
  EXPECT_EQ(strlen(TagText(p, PTAG_SMGP)), 127u);
  EXPECT_EQ((unsigned char)TagText(p, PTAG_SMGP)[0], 1u);
  MeshDestroy(m);
}

TEST(PTag, TagsStayInTypeOrder) {
  Mesh *m = MeshCreate();
  // Without the default PART, setting one later has to insert it between MATR and SMGP rather than
  // append it.
  MeshSetDefaultTag(m, PTAG_PART, nullptr);
  std::vector<Vertex *> v = AddLine(m, 3);
  Polygon *p = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  PTagSet(p, PTAG_SMGP, "1");
  EXPECT_EQ(TagTypes(p), (std::vector<uint32_t>{PTAG_MATR, PTAG_SMGP}));
  PTagSet(p, PTAG_PART, "Body");
  EXPECT_EQ(TagTypes(p), (std::vector<uint32_t>{PTAG_MATR, PTAG_PART, PTAG_SMGP}));
  PTagSet(p, kUSER, "u");
  // The highest code checks that types compare as unsigned: read as a signed number it would be -1
  // and sort first.
  PTagSet(p, 0xFFFFFFFFu, "top");
  EXPECT_EQ(TagTypes(p), (std::vector<uint32_t>{PTAG_MATR, PTAG_PART, PTAG_SMGP, kUSER, 0xFFFFFFFFu}));
  PTagSet(p, PTAG_PART, "Leg");
  EXPECT_STREQ(TagText(p, PTAG_PART), "Leg");
  PTagSet(p, PTAG_PICK, nullptr);  // absent: nothing changes
  EXPECT_EQ(p->tagCount, 5u);
  PTagSet(p, PTAG_SMGP, nullptr);
  EXPECT_EQ(TagTypes(p), (std::vector<uint32_t>{PTAG_MATR, PTAG_PART, kUSER, 0xFFFFFFFFu}));
  Polygon *q = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  // q already has its default MATR, so the copy must replace tags, not add to them. The check
  // compares record pointers: both polygons hold the same records, not equal texts.
  PTagDuplicate(q, p);
  EXPECT_EQ(std::vector<PTag *>(q->tags, q->tags + q->tagCount),
            std::vector<PTag *>(p->tags, p->tags + p->tagCount));
  MeshDestroy(m);
}

TEST(PTag, DefaultTagsOfAMesh) {
  Mesh *m = MeshCreate();
  MeshSetDefaultTag(m, PTAG_MATR, nullptr);
  MeshSetDefaultTag(m, PTAG_SMGP, "x");
  // A second default of the same type replaces the first, so new polygons get "y".
  MeshSetDefaultTag(m, PTAG_SMGP, "y");
  EXPECT_EQ(MeshDefaultTag(m, PTAG_MATR), nullptr);
  EXPECT_STREQ(MeshDefaultTag(m, PTAG_SMGP), "y");
  std::vector<Vertex *> v = AddLine(m, 3);
  Polygon *p = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  EXPECT_EQ(TagTypes(p), (std::vector<uint32_t>{PTAG_PART, PTAG_SMGP}));
  MeshDestroy(m);
}

TEST(PTag, PolygonsWithTheSameTagsShareOneArrayThatAChangeLeavesAsItWas) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 3);
  Polygon *a = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  Polygon *b = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  Polygon *c = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  EXPECT_EQ(a->tags, b->tags);
  EXPECT_EQ(a->tags, c->tags);
  // Kept to tell later whether an edit moved a polygon to another array or wrote into the shared
  // one.
  PTag **defaults = a->tags;
  PTagSet(b, PTAG_MATR, "Red");
  EXPECT_NE(b->tags, defaults);
  EXPECT_EQ(a->tags, defaults);
  EXPECT_STREQ(TagText(a, PTAG_MATR), "Default");
  EXPECT_STREQ(TagText(c, PTAG_MATR), "Default");
  EXPECT_STREQ(TagText(b, PTAG_MATR), "Red");
  PTagSet(c, PTAG_MATR, "Red");  // the same tags again: b's array
  EXPECT_EQ(c->tags, b->tags);
  // References count polygons, not arrays: b and c share one array, yet the record has two.
  EXPECT_EQ(c->tags[0]->refs, 2u);
  PTagSet(b, PTAG_PART, nullptr);
  EXPECT_EQ(TagTypes(b), (std::vector<uint32_t>{PTAG_MATR}));
  EXPECT_EQ(TagTypes(c), (std::vector<uint32_t>{PTAG_MATR, PTAG_PART}));
  // b is back to Red and Default, the content of c's array, and so gets that very array: arrays
  // are found by content, whatever edits led there.
  PTagSet(b, PTAG_PART, "Default");
  EXPECT_EQ(b->tags, c->tags);
  PTagSet(c, PTAG_MATR, "Default");
  EXPECT_EQ(c->tags, a->tags);
  Polygon *d = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  PTagDuplicate(d, b);
  EXPECT_EQ(d->tags, b->tags);
  // c gave up its reference when it went back to "Default".
  EXPECT_EQ(b->tags[0]->refs, 2u);  // "Red": b and d
  MeshDeleteElement(m, MESH_KIND_POLYGON, b);
  EXPECT_STREQ(TagText(d, PTAG_MATR), "Red");
  EXPECT_EQ(d->tags[0]->refs, 1u);
  MeshDestroy(m);
}

// Each edit, under every allocation budget short of what it needs, raises
// with the polygon's tags and those of a polygon sharing its array unchanged.
TEST(PTag, EveryAllocationFailureOfAnEditLeavesBothSharersAsTheyWere) {
  struct Case {
    uint32_t type;
    const char *text;
    // The tag types expected once the edit succeeds; a null text stands for removing the tag.
    std::vector<uint32_t> after;
  } cases[] = {
      {kUSER, "new text", {PTAG_MATR, PTAG_PART, kUSER}},
      {PTAG_MATR, "Another", {PTAG_MATR, PTAG_PART}},
      {PTAG_PART, nullptr, {PTAG_MATR}},
  };
  for (const Case &k : cases) {
    Mesh *m = MeshCreate();
    std::vector<Vertex *> v = AddLine(m, 3);
    // Static because the lambda handed to RunWithAllocationBudget captures nothing, and can still
    // reach statics.
    static Polygon *p;
    static const Case *edit;
    p = MeshNewPolygon(m, Face(), 3, v.data(), 0);
    edit = &k;
    Polygon *twin = MeshNewPolygon(m, Face(), 3, v.data(), 0);
    PTag **shared = twin->tags;
    for (int64_t budget = 0;; budget++) {
      FaultRun r = RunWithAllocationBudget([](void *) { PTagSet(p, edit->type, edit->text); },
                                           nullptr, budget);
      if (r.counts.injected == 0) {
        EXPECT_EQ(r.code, 0);
        break;
      }
      EXPECT_EQ(r.code, KXe_OUTOFMEMORY) << k.type << " " << budget;
      // Nothing the failed attempt allocated may stay behind.
      EXPECT_EQ(r.counts.liveBytes, 0) << k.type << " " << budget;
      // The same address, not just equal tags: the polygon must still share its twin's array.
      EXPECT_EQ(p->tags, shared) << k.type << " " << budget;
      // Ends the loop should an edit fail at every budget.
      ASSERT_LT(budget, 10);
    }
    EXPECT_EQ(TagTypes(p), k.after) << k.type;
    if (k.text) {
      EXPECT_STREQ(TagText(p, k.type), k.text);
    }
    EXPECT_EQ(twin->tags, shared);
    EXPECT_EQ(TagTypes(twin), (std::vector<uint32_t>{PTAG_MATR, PTAG_PART}));
    EXPECT_STREQ(TagText(twin, PTAG_MATR), "Default");
    MeshDestroy(m);
  }
}

TEST(PTag, EveryAllocationFailureKeepsThePreviousTags) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 3);
  static Polygon *p;
  p = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  // Every budget short of the three allocations of a new tag fails cleanly.
  for (int64_t budget = 0;; budget++) {
    FaultRun r = RunWithAllocationBudget([](void *) { PTagSet(p, kUSER, "fresh text"); }, nullptr,
                                         budget);
    if (r.counts.injected == 0) {
      EXPECT_EQ(r.code, 0);
      // Budgets 0, 1 and 2 each fail at a different allocation and 3 is the first to suffice. This
      // needs a text that no polygon holds yet, since an existing record would be shared instead
      // of made.
      EXPECT_EQ(budget, 3);
      break;
    }
    EXPECT_EQ(r.code, KXe_OUTOFMEMORY);
    EXPECT_EQ(r.counts.liveBytes, 0) << budget;
    EXPECT_EQ(TagTypes(p), (std::vector<uint32_t>{PTAG_MATR, PTAG_PART}));
    ASSERT_LT(budget, 10);
  }
  EXPECT_EQ(TagTypes(p), (std::vector<uint32_t>{PTAG_MATR, PTAG_PART, kUSER}));
  PTagSet(p, kUSER, nullptr);
  EXPECT_EQ(TagTypes(p), (std::vector<uint32_t>{PTAG_MATR, PTAG_PART}));
  MeshDestroy(m);
}

}  // namespace
