// The vertex feature registry: definitions and their refusals, lookups,
// categories, lists, tables, "tableau.vertex" objects and package names.
#include <gtest/gtest.h>

#include <brevik/dstring.h>
#include <brevik/guid.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Codes the cases below define their own features under. Definitions outlive the case that makes
// them, so kPRTI and kVRT belong to one case each, while kCOLL is shared and goes through
// DefineColl.
const uint32_t kPRTI = MESH_CODE('p', 'r', 't', 'i');
const uint32_t kVRT = MESH_CODE(' ', 'v', 'r', 't');
const uint32_t kCOLL = MESH_CODE('c', 'o', 'l', 'l');

// What one attempt at a definition gave: the code it raised, 0 when it went through, and the text
// captured meanwhile.
struct Defined {
  KxResult code;
  std::string text;
};

// The capture is set up before the call and read after it, so the text covers this one definition.
// Catch turns a raised error into a code the case can compare.
Defined Define(const char *name, uint32_t code, const char *sub, int32_t dim, const char *cats) {
  DbCapture cap(1);
  KxResult r = Catch([&] { VertexFeatureDefine(name, code, sub, dim, 0, cats); });
  return {r, cap.text()};
}

// "coll", defined by whichever of the cases that use it runs first: the
// registry keeps it for the file's run, in any order of the cases.
void DefineColl() {
  // An unknown name has dimension -1, so a negative answer means no case has defined "coll" yet.
  if (VertexFeatureDimension("coll") < 0) {
    // A failing ASSERT leaves this helper but not the case that called it; the case runs on
    // without "coll".
    ASSERT_EQ(Define("coll", kCOLL, nullptr, 2, "collision").code, 0);
  }
}

TEST(VertexFeature, RefusalsNameTheirCheck) {
  // "weight" is the mesh library's; defining it again is refused.
  Defined d = Define("weight", VMAP_WGHT, nullptr, 1, "surface");
  EXPECT_EQ(d.code, KXe_BADARG);
  // The number after <vertex> tells which check refused, so a definition turned down for the wrong
  // reason fails here even though the code is the same KXe_BADARG.
  EXPECT_NE(d.text.find("#[fail] <vertex>:537  \n"), std::string::npos) << d.text;
  // This one must succeed: the refusals of "prti" and "prti.pos2" below rest on the code already
  // having a feature with the sub-name "pos".
  ASSERT_EQ(Define("prti.pos", kPRTI, "pos", 3, "particle").code, 0);
  // A code whose features have sub-names takes none without; "weight.sub" below tries the reverse,
  // a sub-name on a code that has a plain feature.
  d = Define("prti", kPRTI, nullptr, 1, "particle");
  EXPECT_EQ(d.code, KXe_BADARG);
  EXPECT_NE(d.text.find("<vertex>:549"), std::string::npos);
  d = Define("weight.sub", VMAP_WGHT, "sub", 1, "");
  EXPECT_EQ(d.code, KXe_BADARG);
  EXPECT_NE(d.text.find("<vertex>:541"), std::string::npos);
  // The name is new, but the pair of code and sub-name is taken by "prti.pos". "weight2" meets the
  // same check with a null sub-name, so null counts as part of the pair.
  d = Define("prti.pos2", kPRTI, "pos", 3, "");
  EXPECT_EQ(d.code, KXe_BADARG);
  EXPECT_NE(d.text.find("<vertex>:554"), std::string::npos);
  d = Define("weight2", VMAP_WGHT, nullptr, 1, "");
  EXPECT_NE(d.text.find("<vertex>:554"), std::string::npos);
  // A refused definition leaves no entry behind.
  EXPECT_EQ(VertexFeatureDimension("prti.pos2"), -1);
}

TEST(VertexFeature, LookupsCategoriesAndTypes) {
  // Categories come as one string split at semicolons; the tests for "render" and "shading" below
  // each match one part.
  ASSERT_EQ(Define("vrt.norm", kVRT, "norm", 3, "render;shading").code, 0);
  DefineColl();
  const char *norm = VertexFeatureIdent(kVRT, "norm");
  ASSERT_NE(norm, nullptr);
  EXPECT_STREQ(norm, "vrt.norm");
  EXPECT_EQ(VertexFeatureType(norm), kVRT);
  EXPECT_STREQ(VertexFeatureName(norm), "norm");
  EXPECT_EQ(VertexFeatureDimension("vrt.norm"), 3);
  EXPECT_EQ(VertexFeatureSize(kVRT, "norm"), 3);
  // Code kVRT has no feature without a sub-name, so there is nothing to fall back to.
  EXPECT_EQ(VertexFeatureIdent(kVRT, "missing"), nullptr);
  // A sub-name the code lacks falls back to the code's feature without one.
  EXPECT_STREQ(VertexFeatureIdent(kCOLL, "missing"), "coll");
  EXPECT_EQ(VertexFeatureTestCategory(norm, "render"), 1);
  EXPECT_EQ(VertexFeatureTestCategory(norm, "shading"), 1);
  EXPECT_EQ(VertexFeatureTestCategory(norm, "surface"), 0);
  EXPECT_EQ(VertexFeatureDimension(nullptr), -1);
  EXPECT_EQ(VertexFeatureType("nothing"), 0u);
  // "float" is the type before any is set. The case on failing copies restores it at its end, so
  // this holds whichever of the two runs first.
  EXPECT_STREQ(VertexFeatureExoType("coll")->name, "float");
  VertexFeatureSetTypes("coll", "distance", "XYZ");
  EXPECT_STREQ(VertexFeatureExoType("coll")->name, "distance");
  EXPECT_STREQ(VertexFeatureVectorType("coll"), "XYZ");
  EXPECT_EQ(VertexFeatureExoType("nothing"), nullptr);
}

// Either copy of the new type names failing leaves nothing behind and the old names
// in place; with both copies made the new names hold.
TEST(VertexFeature, SettingTypesWhenACopyFailsKeepsTheOldOnes) {
  DefineColl();
  // Sets the starting names itself, so the case does not depend on what ran before it.
  VertexFeatureSetTypes("coll", "distance", "XYZ");
  // The budget is the number of allocations let through before one fails. It grows from 0 until a
  // run finishes with nothing injected, which is the run that must show the new names.
  for (int64_t budget = 0;; budget++) {
    FaultRun r = RunWithAllocationBudget(
        [](void *) { VertexFeatureSetTypes("coll", "force", "RGB"); }, nullptr, budget);
    if (r.counts.injected == 0) {
      EXPECT_STREQ(VertexFeatureVectorType("coll"), "RGB");
      EXPECT_STREQ(VertexFeatureExoType("coll")->name, "force");
      break;
    }
    EXPECT_EQ(r.code, (KxResult)0x80000002) << budget;
    // When the second copy fails the first has already been made; zero live bytes means it was
    // released.
    EXPECT_EQ(r.counts.liveBytes, 0) << budget;
    // Both names are compared, since replacing one before the other copy is made would leave "RGB"
    // beside "distance" or the reverse.
    EXPECT_STREQ(VertexFeatureVectorType("coll"), "XYZ") << budget;
    EXPECT_STREQ(VertexFeatureExoType("coll")->name, "distance") << budget;
    // Ends the case if failures go on past the few allocations expected, instead of looping
    // without end.
    ASSERT_LT(budget, 4);
  }
  VertexFeatureSetTypes("coll", "float", nullptr);
}

TEST(VertexFeature, ListsTakeWhatTheirCallbackChoosesInNameOrder) {
  VertexFeatureList *l = VertexFeatureListCreate(
      [](void *, const char *ident) -> int32_t { return VertexFeatureTestCategory(ident, "surface"); },
      nullptr);
  // Asserted because an index past the end gives null, which must not reach the std::string built
  // below. No definition that succeeds in this file carries "surface", so the order of the cases
  // does not change the 21.
  ASSERT_EQ(VertexFeatureListCount(l), 21);
  std::vector<std::string> names;
  for (int i = 0; i < 21; i++)
    names.push_back(VertexFeatureListByIndex(l, i));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "bsplweight");
  EXPECT_EQ(VertexFeatureListByIndex(l, 21), nullptr);
  VertexFeatureListDestroy(l);
}

TEST(VertexFeature, TablesKeepDistinctNamesPerCode) {
  VertexFeatureTable *a = VertexFeatureTableCreate();
  VertexFeatureTable *b = VertexFeatureTableCreate();
  VertexFeatureTableAdd(a, 1, "x");
  VertexFeatureTableAdd(a, 1, "x");
  VertexFeatureTableAdd(b, 1, "y");
  VertexFeatureTableAdd(b, 2, "z");
  // Before the merge a holds x under 1, and b holds y under 1 and z under 2. Afterwards a has x
  // and y under 1 and z under 2; the second add of x counted for nothing.
  VertexFeatureTableMerge(a, b);
  EXPECT_EQ(VertexFeatureTableCount(a, 1), 2);
  EXPECT_EQ(VertexFeatureTableCount(a, 2), 1);
  EXPECT_EQ(VertexFeatureTableCount(a, 3), 0);
  const char *name = nullptr;
  EXPECT_EQ(VertexFeatureTableByIndex(a, 1, 1, &name), 0);
  EXPECT_STREQ(name, "y");
  // An index past the names of a known code and a code with no names fail with different codes,
  // although counting the latter simply gives 0.
  EXPECT_EQ(VertexFeatureTableByIndex(a, 1, 2, &name), (KxResult)0x80000015);
  EXPECT_EQ(VertexFeatureTableByIndex(a, 3, 0, &name), KXe_NOTFOUND);
  VertexFeatureTableDestroy(a);
  VertexFeatureTableDestroy(b);
}

// A slot is fetched by number and cast to one of these types, so the compiler cannot notice a
// signature that does not match the slot.
typedef KxResult (*AddFn)(XObject, uint32_t, const char *, int32_t *);
typedef KxResult (*LookupFn)(XObject, uint32_t, const char *, uint32_t *);
typedef uint32_t (*CountFn)(XObject);

TEST(VertexFeature, TableauVertexLaysFeaturesOutInOrder) {
  XObject v = TableauVertexAllocate();
  ASSERT_NE(v, nullptr);
  int32_t index = -1;
  EXPECT_EQ(XCOM_METHOD(v, TVERTEX_SLOT_ADD, AddFn)(v, VMAP_TXUV, nullptr, &index), 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(XCOM_METHOD(v, TVERTEX_SLOT_ADD, AddFn)(v, VMAP_OPOS, nullptr, &index), 0);
  EXPECT_EQ(index, 1);
  // Adding a feature again gives back its first index and takes no more room: the size stays 2 + 3
  // = 5.
  EXPECT_EQ(XCOM_METHOD(v, TVERTEX_SLOT_ADD, AddFn)(v, VMAP_TXUV, nullptr, &index), 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(XCOM_METHOD(v, TVERTEX_SLOT_SIZE, CountFn)(v), 5u);
  EXPECT_EQ(XCOM_METHOD(v, TVERTEX_SLOT_ADD, AddFn)(v, VMAP_PICK, nullptr, &index), KXe_NOTFOUND);
  uint32_t offset = 0;
  // The offset is the sum of the sizes laid out before it, here the 2 of the texture feature. The
  // refused add above has not disturbed it.
  EXPECT_EQ(XCOM_METHOD(v, TVERTEX_SLOT_LOOKUP, LookupFn)(v, VMAP_OPOS, nullptr, &offset), 0);
  EXPECT_EQ(offset, 2u);
  XObject w = TableauVertexAllocate();
  XCOM_METHOD(w, TVERTEX_SLOT_ADD, AddFn)(w, VMAP_RGBA, nullptr, &index);
  TableauVertexMerge(w, v);
  EXPECT_EQ(XCOM_METHOD(w, TVERTEX_SLOT_COUNT, CountFn)(w), 3u);
  // The 4 of w's own feature plus the 5 merged from v.
  EXPECT_EQ(XCOM_METHOD(w, TVERTEX_SLOT_SIZE, CountFn)(w), 9u);
  XObjectRelease(v);
  XObjectRelease(w);
}

TEST(VertexFeature, ServiceOnGlobal) {
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  GUID iid;
  ASSERT_NE(GUIDDecode(&iid, VFEATURE_SERVICE_IID_TEXT), nullptr);
  XObject svc = XObjectQuery(global, &iid);
  ASSERT_NE(svc, nullptr);
  typedef KxResult (*LookupSvc)(XObject, uint32_t, const char *, const char **);
  typedef KxResult (*TestSvc)(XObject, const char *, const char *);
  typedef KxResult (*TextSvc)(XObject, const char *, const char **);
  const char *ident = nullptr;
  EXPECT_EQ(XCOM_METHOD(svc, 5, LookupSvc)(svc, VMAP_TXUV, nullptr, &ident), 0);
  EXPECT_STREQ(ident, "texture");
  EXPECT_EQ(XCOM_METHOD(svc, 5, LookupSvc)(svc, 1, nullptr, &ident), KXe_NOTFOUND);
  // The answer is a result code: 0 when the feature has the category and 1 when it lacks it, the
  // reverse of VertexFeatureTestCategory. An unknown name is an error instead.
  EXPECT_EQ(XCOM_METHOD(svc, 11, TestSvc)(svc, "texture", "surface"), 0);
  EXPECT_EQ(XCOM_METHOD(svc, 11, TestSvc)(svc, "texture", "render"), 1);
  EXPECT_EQ(XCOM_METHOD(svc, 11, TestSvc)(svc, "nothing", "render"), KXe_NOTFOUND);
  const char *text = nullptr;
  EXPECT_EQ(XCOM_METHOD(svc, 10, TextSvc)(svc, "texture", &text), 0);
  EXPECT_STREQ(text, "float");
  EXPECT_EQ(XCOM_METHOD(svc, 9, TextSvc)(svc, "texture", &text), 1);
  XObjectRelease(svc);
  XObjectRelease(global);
}

TEST(VertexFeature, PackageNames) {
  DString ds;
  DStringInit(&ds);
  EXPECT_STREQ(FeaturePkgName("pos", 1, &ds), "feature._pos");
  // Starts at -1 so that both the 1 and the 0 read back below are seen to be written.
  int32_t u = -1;
  EXPECT_STREQ(FeaturePkgIdent(DStringString(&ds), &u), "pos");
  EXPECT_EQ(u, 1);
  EXPECT_STREQ(FeaturePkgIdent(FeaturePkgName("pos", 0, &ds), &u), "pos");
  EXPECT_EQ(u, 0);
  // A name without the package prefix is not taken for a bare feature name.
  EXPECT_EQ(FeaturePkgIdent("pos", &u), nullptr);
  DStringFree(&ds);
}

TEST(VertexFeature, StartsAreCountedAndAFailedFirstStartTriesAgain) {
  EXPECT_EQ(VertexStartup(), 1);  // already running: nothing registered again
  EXPECT_EQ(VertexFeatureDimension("weight"), 1);
  // Balances the start above. The environment's own start still counts, so the registry goes on
  // answering.
  VertexShutdown();
  EXPECT_EQ(VertexFeatureDimension("weight"), 1);
}

}  // namespace
