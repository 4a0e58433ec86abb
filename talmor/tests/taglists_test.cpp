// Polygon tag lists: the material and part lists of the shared mesh
// fixtures and their counts, against collections.Counter over the usemtl
// and g names python3-tinyobjloader reads; selection-set words; the sum of
// counts; hidden polygons; shared masking strings.
#include <gtest/gtest.h>

#include <map>
#include <string.h>

#include <parlo/compare.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "talmor/pvmath.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Prints, for materials then groups: the number of distinct names, then
// each name's count in the order of the names given on stdin after the
// path ("M name" and "G name" lines, the lists' strings).
const char kCounts[] = R"(
lines = sys.stdin.read().split('\n')
_, _, materials, groups = fixture(lines[0].strip())
cm = collections.Counter(m for m in materials if m is not None)
cg = collections.Counter(g for g in groups if g is not None)
out = [len(cm), len(cg)]
for line in lines[1:]:
    if line.startswith('M '):
        out.append(cm[line[2:]])
    elif line.startswith('G '):
        out.append(cg[line[2:]])
print(' '.join(map(str, out)))
)";

std::vector<std::string> Strings(const Ord *list) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < list->count; i++)
    out.push_back((const char *)list->elements[i]);
  return out;
}

TEST(TagLists, MaterialsAndPartsOfEveryFixtureMatchPythonsCounts) {
  for (const std::string &name : FixtureNames()) {
    SCOPED_TRACE(name);
    FixtureMesh f = LoadFixture(name);
    ASSERT_NE(f.mesh, nullptr);
    MeshTagLists *lists = MeshMPValidate(f.mesh);
    ASSERT_NE(lists, nullptr);
    std::vector<std::string> materials = Strings(MeshMaterialList(lists));
    std::vector<std::string> parts = Strings(MeshPartList(lists));
    std::string in = FixturePath(name) + "\n";
    for (const std::string &m : materials)
      in += "M " + m + "\n";
    for (const std::string &g : parts)
      in += "G " + g + "\n";
    std::vector<double> want = RunPythonOracle((std::string(kPyFixtures) + kCounts).c_str(), in);
    ASSERT_EQ(want.size(), 2 + materials.size() + parts.size());
    EXPECT_EQ(materials.size(), (size_t)want[0]);
    EXPECT_EQ(parts.size(), (size_t)want[1]);
    uint32_t sum = 0;
    for (size_t i = 0; i < materials.size(); i++) {
      EXPECT_EQ(MeshTagCount(lists, materials[i].c_str(), PTAG_MATR), (uint32_t)want[2 + i])
          << materials[i];
      sum += (uint32_t)want[2 + i];
    }
    EXPECT_EQ(MeshTagCount(lists, nullptr, PTAG_MATR), sum);
    for (size_t i = 0; i < parts.size(); i++)
      EXPECT_EQ(MeshTagCount(lists, parts[i].c_str(), PTAG_PART),
                (uint32_t)want[2 + materials.size() + i])
          << parts[i];
    // Sorted as the interface language sorts.
    for (const std::vector<std::string> *v : {&materials, &parts})
      for (size_t i = 1; i < v->size(); i++)
        EXPECT_LT(ParloCompare((*v)[i - 1].c_str(), (*v)[i].c_str()), 0);
    // A type no polygon carries: an empty list and no count.
    EXPECT_EQ(MeshSmoothingGroupList(lists)->count, 0u);
    EXPECT_EQ(MeshTagCount(lists, nullptr, PTAG_SMGP), 0u);
    MeshDestroy(f.mesh);
  }
}

// Triangles carrying exactly the given tags.
struct Tagged {
  Mesh *mesh = MeshCreate();
  std::vector<Polygon *> p;
  Polygon *Add(std::initializer_list<std::pair<uint32_t, const char *>> tags) {
    static const std::vector<double> xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::vector<Vertex *> v = AddPoints(mesh, xyz);
    Polygon *q = MeshNewPolygon(mesh, Face(), 3, v.data(), 0);
    PTagSet(q, PTAG_MATR, nullptr);  // none of the mesh's default tags
    PTagSet(q, PTAG_PART, nullptr);
    for (auto &t : tags)
      PTagSet(q, t.first, t.second);
    p.push_back(q);
    return q;
  }
  ~Tagged() { MeshDestroy(mesh); }
};

TEST(TagLists, SelectionSetWordsAndTheSumOfCounts) {
  Tagged t;
  t.Add({{PTAG_PICK, "a;;b;"}});
  t.Add({{PTAG_PICK, "b;c"}, {PTAG_MATR, "A"}});
  t.Add({{PTAG_MATR, "A"}});
  t.Add({{PTAG_MATR, "A"}});
  t.Add({{PTAG_MATR, "B"}});
  MeshChangeEvent(t.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshTagLists *l = MeshMPValidate(t.mesh);
  EXPECT_EQ(Strings(MeshPTagList(l, PTAG_PICK)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(MeshTagCount(l, "a", PTAG_PICK), 1u);
  EXPECT_EQ(MeshTagCount(l, "b", PTAG_PICK), 2u);
  EXPECT_EQ(MeshTagCount(l, "", PTAG_PICK), 0u);  // no empty word from ";;"
  EXPECT_EQ(MeshTagCount(l, nullptr, PTAG_PICK), 4u);  // the words over all polygons
  EXPECT_EQ(MeshTagCount(l, nullptr, PTAG_MATR), 4u);  // three A and one B: not 2
  EXPECT_EQ(MeshTagCount(l, "C", PTAG_MATR), 0u);
  // The lists are refilled in place when the tags change.
  Ord *materials = MeshMaterialList(l);
  PTagSet(t.p[4], PTAG_MATR, "C");
  MeshChangeEvent(t.mesh, MESH_CHG_EDIT4);
  ASSERT_EQ(MeshMPValidate(t.mesh), l);
  EXPECT_EQ(MeshMaterialList(l), materials);
  EXPECT_EQ(Strings(materials), (std::vector<std::string>{"A", "C"}));
}

TEST(TagLists, HiddenPolygonsAndTheFirstListMadeForAType) {
  for (bool allFirst : {false, true}) {
    SCOPED_TRACE(allFirst ? "the All list first" : "the visible list first");
    Tagged t;
    t.Add({{PTAG_MATR, "shown"}});
    t.Add({{PTAG_MATR, "hidden"}})->hdr.marks |= 0x8000;
    MeshChangeEvent(t.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    MeshTagLists *l = MeshMPValidate(t.mesh);
    Ord *first = allFirst ? MeshMaterialListAll(l) : MeshMaterialList(l);
    Ord *second = allFirst ? MeshMaterialList(l) : MeshMaterialListAll(l);
    EXPECT_EQ(first, second);  // the first list made answers for the type
    EXPECT_EQ(Strings(first), allFirst ? (std::vector<std::string>{"hidden", "shown"})
                                       : (std::vector<std::string>{"shown"}));
  }
}

TEST(TagLists, EqualTagsShareOneMaskingString) {
  Tagged t;
  Polygon *a = t.Add({{PTAG_MATR, "M"}, {PTAG_PICK, "s1;s2"}});
  Polygon *b = t.Add({{PTAG_PICK, "s1;s2"}, {PTAG_MATR, "M"}});
  // Neighbours that differ from the polygon before them in one text only: its content, then
  // its presence.
  Polygon *c = t.Add({{PTAG_MATR, "M"}, {PTAG_PICK, "s3"}});
  Polygon *d = t.Add({{PTAG_MATR, "M"}});
  Polygon *part = t.Add({{PTAG_PART, "P"}});
  Polygon *all = t.Add({{PTAG_PART, "P"}, {PTAG_MATR, "M"}, {PTAG_PICK, "x"}});
  Polygon *none = t.Add({{PTAG_SMGP, "1"}});
  MeshChangeEvent(t.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshTagLists *l = MeshMPValidate(t.mesh);
  EXPECT_STREQ(MeshPolyMaskingString(l, a), "MATRM;PICKs1;s2");
  EXPECT_EQ(MeshPolyMaskingString(l, a), MeshPolyMaskingString(l, b));
  EXPECT_STREQ(MeshPolyMaskingString(l, c), "MATRM;PICKs3");
  EXPECT_STREQ(MeshPolyMaskingString(l, d), "MATRM");
  EXPECT_STREQ(MeshPolyMaskingString(l, part), "PARTP");
  EXPECT_STREQ(MeshPolyMaskingString(l, all), "MATRM;PARTP;PICKx");
  EXPECT_STREQ(MeshPolyMaskingString(l, none), "");
  // The text the tags make now is the validated string; a buffer too small is not written.
  for (Polygon *p : {a, b, c, d, part, all, none}) {
    const char *validated = MeshPolyMaskingString(l, p);
    char text[64];
    memset(text, '#', sizeof text);
    EXPECT_EQ(MeshPolyMaskingText(p, text, strlen(validated)), strlen(validated) + 1);
    EXPECT_EQ(text[0], '#');
    EXPECT_EQ(MeshPolyMaskingText(p, text, sizeof text), strlen(validated) + 1);
    EXPECT_STREQ(text, validated);
  }
  EXPECT_EQ(MeshPolyMaskingText(nullptr, nullptr, 0), 0u);
  // A polygon made since has none until the next full validation.
  Polygon *late = t.Add({{PTAG_MATR, "M"}, {PTAG_PICK, "s1;s2"}});
  EXPECT_EQ(MeshPolyMaskingString(l, late), nullptr);
  MeshChangeEvent(t.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshMPValidate(t.mesh);
  EXPECT_EQ(MeshPolyMaskingString(l, late), MeshPolyMaskingString(l, a));
}

}  // namespace
