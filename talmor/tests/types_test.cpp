// Item types: codes from "super" and "internal.typeCode" tags, the queries
// on a random type tree against networkx, refused codes and chains, type
// tags and type lists.
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/plug.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Every server the helper below adds shares this factory. It answers null, so such a server is
// nothing but a name and its tags.
XObject NoObject(void *, Server *) { return nullptr; }

// A "package2" server with the tags given ({name, value} pairs).
void AddServer(const std::string &name, std::vector<std::pair<std::string, std::string>> tags) {
  // In a void helper a failed ASSERT returns from the helper alone, so the calling test runs on
  // and fails later at its own checks.
  ASSERT_EQ(Catch([&] {
              Server *server = HostAddBuiltIn("package2", name.c_str(), NoObject, nullptr);
              for (auto &t : tags)
                HostAddTag(server, t.first.c_str(), t.second.c_str());
            }),
            0);
}

// The preset -1 equals the answer for a package that has no item type, so a caller can compare the
// result directly. If the look-up raises an error, the EXPECT reports it and -1 is returned.
int32_t CodeOf(const char *name) {
  int32_t code = -1;
  EXPECT_EQ(Catch([&] { code = CinePackageItemType(CinePackageFind(name)); }), 0);
  return code;
}

class TypesTest : public SceneTest {};

TEST_F(TypesTest, ServersWithSuperGetAutomaticCodesFrom101) {
  // Made before the servers are added, so that it also holds the events sent while they settle.
  EventRecorder events;
  AddServer("a", {{"super", "."}});
  AddServer("b", {{"super", "a"}});
  AddServer("c", {{"super", "."}, {"internal.typeCode", "7"}});
  AddServer("d", {});  // no "super": no item type
  Settle();
  EXPECT_EQ(CineTypeCount(), 3);
  EXPECT_EQ(CodeOf("a"), 101);
  EXPECT_EQ(CodeOf("b"), 102);
  EXPECT_EQ(CodeOf("c"), 7);
  EXPECT_EQ(CodeOf("d"), -1);
  // The maximum is one above the highest code in use (102), so it serves as an exclusive bound for
  // loops over codes.
  EXPECT_EQ(CineTypeMax(), 103);
  // Indices follow ascending codes and not the order of adding: "c" was added last but its code 7
  // comes first, then 101 and 102.
  EXPECT_EQ(CineTypeByIndex(0), 7);
  EXPECT_EQ(CineTypeByIndex(2), 102);
  EXPECT_EQ(CineTypeByIndex(3), -1);
  EXPECT_STREQ(CineTypeName(102), "b");
  EXPECT_EQ(CineTypeName(103), nullptr);
  EXPECT_EQ(CineLookupSuper(102), 101);
  // A super of "." makes a root type, whose super code is 0.
  EXPECT_EQ(CineLookupSuper(101), 0);
  EXPECT_EQ(CineSubTypeCount(101), 1);
  EXPECT_STREQ(CineSubTypeName(101, 0), "b");
  EXPECT_EQ(CineSubTypeName(101, 1), nullptr);
  EXPECT_EQ(CineSubTypeCount(4711), 0);
  // One 0x40001 per package made, one 0x40002 per type, with a null data word.
  int created = 0, defined = 0;
  for (size_t i = 0; i < events.events.size(); i++) {
    created += events.events[i].code == CINE_EV_PACKAGE_CREATED;
    defined += events.events[i].code == CINE_EV_TYPE_DEFINED;
    EXPECT_EQ(events.sceneOfDb[i], nullptr);
  }
  // "d" counts here although it defines no type, hence four packages but three types.
  EXPECT_EQ(created, 4);
  EXPECT_EQ(defined, 3);
}

TEST_F(TypesTest, AFixedCodeInUseAndALoopingChainAreRefused) {
  // Takes the first code that automatic numbering would hand out, so "later" has to move on to
  // 102.
  AddServer("fixed", {{"super", "."}, {"internal.typeCode", "101"}});
  AddServer("later", {{"super", "."}});
  AddServer("twin", {{"super", "."}, {"internal.typeCode", "101"}});
  // Four ways for a chain to fail: "p" and "q" name each other, "self" names itself, "orphan"
  // names a package that does not exist, and "heir" has a sound tag but hangs from the refused
  // "p".
  AddServer("p", {{"super", "q"}});
  AddServer("q", {{"super", "p"}});
  AddServer("self", {{"super", "self"}});
  AddServer("orphan", {{"super", "nowhere"}});
  AddServer("heir", {{"super", "p"}});
  DbCapture capture(1);
  Settle();
  EXPECT_EQ(CineTypeCount(), 2);
  EXPECT_EQ(CodeOf("fixed"), 101);
  EXPECT_EQ(CodeOf("later"), 102) << "automatic codes skip the codes in use";
  EXPECT_EQ(CodeOf("twin"), -1);
  EXPECT_EQ(CodeOf("p"), -1);
  EXPECT_EQ(CodeOf("q"), -1);
  EXPECT_EQ(CodeOf("self"), -1);
  EXPECT_EQ(CodeOf("orphan"), -1);
  EXPECT_EQ(CodeOf("heir"), -1) << "a super that is no type";
  EXPECT_TRUE(capture.contains("Type code already in use, package twin"));
  // The text stops before the package name, so the check does not depend on which member of a loop
  // is reported.
  EXPECT_TRUE(capture.contains("Looping super chain at package"));
  EXPECT_TRUE(capture.contains("Required package not found nowhere"));
  // A fixed code that an automatic code took earlier is refused too.
  AddServer("late", {{"super", "."}, {"internal.typeCode", "102"}});
  Settle();
  EXPECT_EQ(CodeOf("late"), -1);
  EXPECT_STREQ(CineTypeName(102), "later");
}

// The oracle: for every ordered pair (a, b) whether b is a or one of its
// ancestors, and their lowest common ancestor (0 for none), by networkx.
const char *const kTreeOracle = R"(
import sys
import networkx as nx
data = sys.stdin.read().split()
n = int(data[0])
pairs = [(int(data[1 + 2 * i]), int(data[2 + 2 * i])) for i in range(n)]
g = nx.DiGraph()
for c, p in pairs:
    g.add_node(c)
for c, p in pairs:
    if p:
        g.add_edge(p, c)
codes = [c for c, _ in pairs]
out = []
for a in codes:
    up = nx.ancestors(g, a) | {a}
    for b in codes:
        out.append(1 if b in up else 0)
        l = nx.lowest_common_ancestor(g, a, b)
        out.append(l if l is not None else 0)
print(" ".join(str(v) for v in out))
)";

TEST_F(TypesTest, QueriesOnARandomTreeEqualNetworkx) {
  // The fixed seed gives the same tree on each run, so a failure can be repeated.
  std::mt19937 random(31);
  const int n = 48;
  std::vector<int> parent(n);
  std::vector<int32_t> fixed(n, 0);
  std::vector<std::string> names(n);
  for (int i = 0; i < n; i++) {
    char name[16];
    // Three digits keep name order equal to index order ("t002" before "t010"), which the code
    // prediction below relies on.
    snprintf(name, sizeof name, "t%03d", i);
    names[i] = name;
    // A parent's index is below the child's, so no loop can arise. Testing i == 0 first also
    // avoids a remainder by zero. About one type in five becomes a further root, which gives pairs
    // with no common ancestor.
    parent[i] = (i == 0 || random() % 5 == 0) ? -1 : (int)(random() % i);
    if (random() % 6 == 0)
      fixed[i] = 20 + i;
    // Fixed codes lie between 20 and 67 and differ from each other, so they cannot meet the
    // automatic ones from 101 up.
    std::vector<std::pair<std::string, std::string>> tags = {
        {"super", parent[i] < 0 ? "." : names[parent[i]]}};
    if (fixed[i])
      tags.push_back({"internal.typeCode", std::to_string(fixed[i])});
    AddServer(names[i], tags);
  }
  Settle();
  // Codes: the fixed ones, then 101 and on in creation (name) order.
  std::vector<int32_t> code(n);
  // If only t001 were fixed, t000 would get 101, t001 would get 21 and t002 would get 102: a fixed
  // code uses up no automatic number.
  int32_t next = 101;
  for (int i = 0; i < n; i++)
    code[i] = fixed[i] ? fixed[i] : next++;
  // Stops the test on a wrong code, since the oracle's input is built from these predictions.
  for (int i = 0; i < n; i++)
    ASSERT_EQ(CodeOf(names[i].c_str()), code[i]) << names[i];
  // The oracle reads the count and then one pair of code and super code per type; a super of 0
  // adds no edge.
  std::string input = std::to_string(n);
  for (int i = 0; i < n; i++)
    input += " " + std::to_string(code[i]) + " " + std::to_string(parent[i] < 0 ? 0 : code[parent[i]]);
  std::vector<double> oracle = RunPythonOracle(kTreeOracle, input);
  ASSERT_EQ(oracle.size(), (size_t)(2 * n * n));
  size_t k = 0;
  // The loops must run in the oracle's order, a outside and b inside, with two answers per pair:
  // first the ancestor test, then the common ancestor.
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++, k += 2) {
      EXPECT_EQ(CineTypeTest(code[i], code[j]), (int32_t)oracle[k]) << code[i] << " " << code[j];
      EXPECT_EQ(CineTypeCommonAncestor(code[i], code[j]), (int32_t)oracle[k + 1])
          << code[i] << " " << code[j];
    }
  EXPECT_EQ(CineTypeTest(4711, code[0]), 0);
  EXPECT_EQ(CineTypeCommonAncestor(4711, code[0]), 0);
}

// Members: odd codes and the subtypes of the first type.
int32_t gRoot = 0;
// The root counts as being under itself, so it is a member even with an even code. The answer
// depends on gRoot, which must be set before a list is built.
int32_t OddOrUnder(void *, int32_t c, CineTypeList *) { return (c & 1) || CineTypeTest(c, gRoot); }

// Scans the types present at the time of the call, in index order, so it must be called again
// after a type is added. Comparing vectors checks the lists' order as well as their members.
std::vector<int32_t> BruteForce() {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < CineTypeCount(); i++)
    if (OddOrUnder(nullptr, CineTypeByIndex(i), nullptr))
      out.push_back(CineTypeByIndex(i));
  return out;
}

// Reads up to the terminating 0; a null array gives an empty vector.
std::vector<int32_t> ArrayOf(const int32_t *array) {
  std::vector<int32_t> out;
  for (; array && *array; array++)
    out.push_back(*array);
  return out;
}

TEST_F(TypesTest, EagerAndLazyTypeListsEqualABruteForceScan) {
  // Makes four roots (m0, m3, m6, m9). The names with remainder 1 go under m0 and those with
  // remainder 2 under m1, so m0 has descendants at two depths.
  for (int i = 0; i < 12; i++)
    AddServer("m" + std::to_string(i), {{"super", i % 3 ? "m" + std::to_string(i % 3 - 1) : "."}});
  Settle();
  gRoot = CodeOf("m0");
  CineTypeList *eager = nullptr, *lazy = nullptr;
  ASSERT_EQ(Catch([&] {
              eager = CineTypeListCreate(OddOrUnder, nullptr,
                                         CINE_TYPELIST_EAGER | CINE_TYPELIST_ALLTYPES);
              lazy = CineTypeListCreate(OddOrUnder, nullptr, CINE_TYPELIST_ALLTYPES);
            }),
            0);
  EXPECT_NE(eager->array, nullptr) << "an eager list is built at once";
  EXPECT_EQ(lazy->array, nullptr);
  EXPECT_EQ(ArrayOf(CineTypeListArray(eager)), BruteForce());
  EXPECT_EQ(ArrayOf(CineTypeListArray(lazy)), BruteForce());
  EXPECT_EQ(CineTypeListCount(lazy), (int32_t)BruteForce().size());
  // A code above the highest member answers 0 without building the mask.
  EXPECT_EQ(CineTypeListTest(eager, 10000), 0);
  EXPECT_EQ(eager->mask, nullptr);
  std::set<int32_t> members;
  for (int32_t c : BruteForce())
    members.insert(c);
  // Runs past both ends, so negative codes, 0, the unused codes below 101 and codes above the last
  // type are tested too.
  for (int32_t c = -2; c < CineTypeMax() + 4; c++)
    EXPECT_EQ(CineTypeListTest(eager, c), (int32_t)members.count(c)) << c;
  // A new type invalidates: the eager list is rebuilt at once.
  AddServer("m12", {{"super", "m0"}});
  Settle();
  EXPECT_EQ(CodeOf("m12"), 113);
  EXPECT_NE(eager->array, nullptr);
  // The lazy list lost its array to the new type as well, but gets a new one only when next read.
  EXPECT_EQ(lazy->array, nullptr);
  EXPECT_EQ(ArrayOf(CineTypeListArray(eager)), BruteForce());
  EXPECT_EQ(ArrayOf(CineTypeListArray(lazy)), BruteForce());
  // Unlike a new type, a direct invalidation leaves even an eager list without an array until the
  // next query.
  CineTypeListInvalidate(eager);
  EXPECT_EQ(eager->array, nullptr);
  EXPECT_EQ(CineTypeListCount(eager), (int32_t)BruteForce().size());
  // Without the all-types flag only initialised packages take part.
  CineTypeList *initialised = nullptr;
  ASSERT_EQ(Catch([&] { initialised = CineTypeListCreate(OddOrUnder, nullptr, 0); }), 0);
  EXPECT_EQ(CineTypeListCount(initialised), 0);
  CineTypeListDestroy(initialised);
  CineTypeListDestroy(lazy);
  CineTypeListDestroy(eager);
}

TEST_F(TypesTest, TypeTagsAndPermissions) {
  AddServer("group", {{"super", "."}, {"internal.typeCode", "1"}, {"isMaskItem", "1"}});
  AddServer("mesh", {{"super", "."}, {"internal.typeCode", "4"}, {"pkg.createCmd", "-"},
                     {"pkg.convertCmd", "-"}});
  AddServer("folder", {{"super", "group"}, {"pkg.createCmd", "-"}});
  AddServer("light", {{"super", "."}, {"pkg.createCmd", "light.new"}});
  Settle();
  int32_t folder = CodeOf("folder"), light = CodeOf("light");
  // With a last argument of 0 the type's own tags are read; with 1 the search climbs to the
  // supers, where "folder" finds the tag of "group".
  EXPECT_EQ(CineTypeGetTag(folder, "isMaskItem", 0), nullptr);
  EXPECT_STREQ(CineTypeGetTag(folder, "isMaskItem", 1), "1");
  EXPECT_EQ(CineTypeGetTag(0, "isMaskItem", 1), nullptr);
  EXPECT_TRUE(CineTypeIsMask(folder));
  EXPECT_FALSE(CineTypeIsMask(light));
  EXPECT_EQ(ArrayOf(CineMaskTypes()), (std::vector<int32_t>{1, folder}));
  Ord codes = {nullptr, 0, 0};
  ASSERT_EQ(Catch([&] { CineTypesOfTag("pkg.createCmd", &codes, 0); }), 0);
  // The tag's value does not matter here: "mesh" and "folder" carry "-" and "light" a command
  // name.
  EXPECT_EQ(codes.count, 3u);
  // The list's pointer elements carry the codes themselves as integers, so they must not be
  // dereferenced.
  EXPECT_EQ((intptr_t)codes.elements[0], 4);
  OrdFree(&codes);
  {
    DbCapture capture(1);
    const int32_t *other = nullptr;
    ASSERT_EQ(Catch([&] { other = Cine_ValidateTagTypes(nullptr, "pkg.createCmd", 0); }), 0);
    EXPECT_EQ(ArrayOf(other), (std::vector<int32_t>{4, folder, light}));
    EXPECT_TRUE(capture.contains("Cine_ValidateTagTypes() unsupported tag: pkg.createCmd"));
  }
  // A create command of "-" forbids creation. It forbids conversion too, as for "folder", unless
  // the type has a convert command tag: "mesh" has one and can be converted although it cannot be
  // created. Code 0 is allowed both.
  struct {
    int32_t code;
    int32_t create, convert;
  } cases[] = {{0, 1, 1}, {4, 0, 1}, {folder, 0, 0}, {light, 1, 1}, {1, 1, 1}};
  for (auto &c : cases) {
    EXPECT_EQ(CineTypeCreateOK(c.code) != 0, c.create != 0) << c.code;
    EXPECT_EQ(CineTypeConvertOK(c.code) != 0, c.convert != 0) << c.code;
  }
  // The new value replaces "light.new" and takes effect without another Settle.
  ASSERT_EQ(Catch([&] { CineTypeAddTag(light, "pkg.createCmd", "-"); }), 0);
  EXPECT_FALSE(CineTypeCreateOK(light));
  EXPECT_EQ(PerformanceKillerCineTypeTest(1), 0);
  EXPECT_EQ(PerformanceKillerCineTypeTest(0), 1);
}

// Interfaces: a defined package says which interfaces its instances offer.
const GUID kIfc = {0x0BADF00D, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
// GUIDCompare answers 0 for equal identifiers, so this offers kIfc alone.
int32_t OffersIfc(void *, const GUID *iid) { return GUIDCompare(iid, &kIfc) == 0; }

TEST_F(TypesTest, DefinedTypesAnswerInterfaceQuestions) {
  int32_t base = DefineType("base", 40);
  // A code of 0 asks for an automatic one; the last argument is the super type's code.
  int32_t leaf = DefineType("leaf", 0, 40);
  ASSERT_EQ(base, 40);
  ASSERT_EQ(leaf, 101);
  EXPECT_EQ(CineLookupSuper(leaf), 40);
  EXPECT_EQ(Catch([] { CinePackageAttachFunc("base", nullptr, OffersIfc); }), 0);
  // This query does not initialise a package, so it must come before CineTypeSupportIfc below,
  // after which the same question is answered with yes.
  EXPECT_FALSE(CineTypeMaySupportIfc(leaf, &kIfc)) << "nothing initialised yet";
  CineTypeList *offering = nullptr;
  ASSERT_EQ(Catch([&] { offering = CineTypeListIfcCreate(&kIfc); }), 0);
  // Counting now fills the list while it has no members; the later check for 40 and 101 shows that
  // it is refreshed without a call to invalidate it.
  EXPECT_EQ(CineTypeListCount(offering), 0);
  EXPECT_TRUE(CineTypeSupportIfc(leaf, &kIfc)) << "through the super type";
  EXPECT_TRUE(CineTypeMaySupportIfc(leaf, &kIfc));
  EXPECT_FALSE(CineTypeSupportIfc(leaf, GUIDLookup(CINE_SCENE_IID_TEXT)));
  EXPECT_TRUE(CineTypeSupportIfc(base, GUIDLookup(CINE_PACKAGEINST2_IID_TEXT)));
  EXPECT_EQ(ArrayOf(CineTypeListArray(offering)), (std::vector<int32_t>{40, 101}));
  CineTypeListDestroy(offering);
  // A name without a package is answered with -1 and raises no error.
  EXPECT_EQ(Catch([] { EXPECT_EQ(CineDefineType(5, 0, "never-defined"), -1); }), 0);
}

}  // namespace
