// Package and channel definitions: the tag list read word by word in its
// own C types, the records a declared channel becomes (components, kinds,
// colours, defaults), skipped channels, the descriptor form, defaults set
// afterwards, the setters and the "addChan" builder object.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/exotype.h>
#include <brevik/value.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The definition behind a "package2" server: its object's data.
CinePackageDef *DefinitionOf(const char *name) {
  Server *server = HostLookupServer("package2", name, 0);
  EXPECT_NE(server, nullptr);
  XObject object = nullptr;
  EXPECT_EQ(Catch([&] { object = ServerAllocate(server); }), 0);
  // The pointer is handed out after the reference is released, so it is borrowed: the tests rely
  // on the definition outliving this object reference.
  CinePackageDef *def = static_cast<CinePackageDef *>(XObjectCastTrans(object));
  XObjectRelease(object);
  return def;
}

// Each test starts with "probe" defined and def pointing at it. The expected name lists are
// complete, so they also rely on "probe" starting without channels.
class PackageTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_EQ(Catch([] { CinePackageDefine("probe"); }), 0);
    def = DefinitionOf("probe");
    ASSERT_NE(def, nullptr);
  }
  // These are the definition's own records, not copies, so a list taken once also shows defaults
  // that are set later.
  std::vector<CineChannelDef *> Records() {
    std::vector<CineChannelDef *> out;
    for (uint32_t i = 0; i < def->channels.count; i++)
      out.push_back((CineChannelDef *)def->channels.elements[i]);
    return out;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (CineChannelDef *r : Records())
      out.push_back(r->name);
    return out;
  }
  CinePackageDef *def = nullptr;
};

// The table ends at the null name. Records keep its address, which the tests compare, so it has to
// be static.
const TextHint kModes[] = {{0, "off"}, {1, "on"}, {2, "auto"}, {-1, nullptr}};
// Ctor and Update do nothing; the test only looks for their addresses in the records.
void Ctor() {}
void Update() {}

// One call declares seven channels, which become 3 + 4 + 5 = 12 records. Tags belong to the
// CINE_CHANNEL before them and carry arguments of different C types, so a tag read with the wrong
// size would shift everything behind it. A wrong value late in the list may therefore come from an
// earlier tag.
TEST_F(PackageTest, MixedTagWordsGiveTheRecordsAndDefaultsPassed) {
  int32_t ok = 0;
  ASSERT_EQ(Catch([&] {
              ok = CinePackageAddChannel(
                  "probe", CINE_CHANNEL("position", EXO_DISTANCE, nullptr), CINE_VECTOR(CINE_VEC_XYZ),
                  CINE_COMPDEFS(1.5, -2.25, 1e300), CINE_FUNCS(Ctor, Update), CINE_INTERNAL,
                  CINECHAN_NOP, 0, 13,  // no tags: skipped alone
                  CINE_CHANNEL("diffuse", 0, "color1"), CINE_VECTOR(CINE_VEC_RGBA),
                  CINE_DEFAULT(0.75), CINE_COMPDEFS(0.1, 0.2, 0.3),
                  CINE_CHANNEL("mode", EXO_INTEGER, nullptr), CINE_DEFINT(-7),
                  CINE_INTHINTS(kModes, 0), CINE_CHANNEL("visible", 0, "integer"),
                  CINE_INTHINTS(nullptr, 1), CINE_DEFAULT(2.5),
                  CINE_CHANNEL("label", 0, "string"), CINE_VALUETYPE(0, nullptr),
                  CINE_DEFTEXT("hello world"),
                  CINE_CHANNEL("falloff", 0, "float"), CINE_VALUETYPE(0, "percent"),
                  CINE_CHANNEL("scale", 0, "float"), CINE_VALUETYPE(0, nullptr), CINE_CHANNEL_END);
            }),
            0);
  EXPECT_EQ(ok, 1);
  std::vector<std::string> expect = {"position.X", "position.Y", "position.Z", "diffuse.R",
                                     "diffuse.G",  "diffuse.B",  "diffuse.A",  "mode",
                                     "visible",    "label",      "falloff",    "scale"};
  ASSERT_EQ(Names(), expect);
  std::vector<CineChannelDef *> r = Records();
  // 1e300 fits only a double; passed through a float it would become infinity.
  const double pos[3] = {1.5, -2.25, 1e300};
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(r[c]->defDouble, pos[c]) << r[c]->name;
    // vectorBase is the index of the vector's first record in the definition: 0 for position, and
    // 3 for diffuse, which follows the three position records.
    EXPECT_EQ(r[c]->vectorBase, 0);
    EXPECT_EQ(r[c]->vectorMode, CINE_VEC_XYZ);
    EXPECT_EQ(r[c]->kind, CINE_KIND_FLOAT);
    EXPECT_EQ(r[c]->type->code, EXO_DISTANCE);
    EXPECT_EQ(r[c]->internal, 1);
    // Tags given once for the vector, such as the functions and the internal mark, reach each of
    // its components.
    EXPECT_EQ(r[c]->fn[0], (CineChanFunc)Ctor);
    EXPECT_EQ(r[c]->fn[1], (CineChanFunc)Update);
  }
  // The int default is the nearest integer: 1.5 gives 2 where truncation would give 1, and -2.25
  // gives -2 where floor would give -3. The third default, 1e300, is beyond the int range and
  // isn't checked.
  EXPECT_EQ(r[0]->defInt, 2);
  EXPECT_EQ(r[1]->defInt, -2);
  // RGBA: three component defaults from the tag, the fourth the common one;
  // the alpha is stored as "percent".
  const double colour[4] = {0.1, 0.2, 0.3, 0.75};
  for (int c = 0; c < 4; c++) {
    EXPECT_EQ(r[3 + c]->defDouble, colour[c]) << r[3 + c]->name;
    EXPECT_EQ(r[3 + c]->vectorBase, 3);
  }
  EXPECT_EQ(r[3]->type->code, EXO_COLOR1);
  EXPECT_EQ(r[5]->type->code, EXO_COLOR1);
  EXPECT_EQ(r[6]->type->code, EXO_PERCENT);
  EXPECT_EQ(r[7]->kind, CINE_KIND_INT);
  // CINE_DEFINT fills both the int and the double default, just as CINE_DEFAULT does for "visible"
  // below, where 2.5 becomes 3.
  EXPECT_EQ(r[7]->defInt, -7);
  EXPECT_EQ(r[7]->defDouble, -7.0);
  EXPECT_EQ(r[7]->intHints, kModes);
  EXPECT_EQ(r[8]->intHints, TextHintBoolean()) << "a null table with flag 1";
  EXPECT_EQ(r[8]->defDouble, 2.5);
  EXPECT_EQ(r[8]->defInt, 3) << "the nearest integer";
  // A string channel holds a value object with the text.
  EXPECT_EQ(r[9]->kind, CINE_KIND_OBJECT);
  // Both pointers are asserted, not just expected, because ExoEncode is given them next.
  ASSERT_NE(r[9]->second, nullptr);
  ASSERT_NE(r[9]->defaultValue, nullptr);
  char text[64];
  ASSERT_EQ(Catch([&] { ExoEncode(r[9]->second, r[9]->defaultValue, 0, text, sizeof text); }), 0);
  EXPECT_STREQ(text, "hello world");
  // Two floating types make a gradient; "0, null" names the storage type.
  EXPECT_EQ(r[10]->kind, CINE_KIND_GRADIENT);
  EXPECT_EQ(r[10]->second->code, EXO_PERCENT);
  EXPECT_EQ(r[11]->kind, CINE_KIND_GRADIENT);
  EXPECT_EQ(r[11]->second, r[11]->type);
}

// The reader must still step over each argument of the skipped channel's tags, or it would not
// find "last". The call returns 1 all the same, unlike the call with a bad name in the next test.
TEST_F(PackageTest, AChannelOfAnUnknownTypeIsSkippedWithItsTags) {
  DbCapture capture(1);
  ASSERT_EQ(Catch([&] {
              EXPECT_EQ(CinePackageAddChannel(
                            "probe", CINE_CHANNEL("first", 0, "float"), CINE_DEFAULT(2.0),
                            CINE_CHANNEL("lost", 0, "no-such-type"), CINE_DEFAULT(9.0),
                            CINE_VECTOR(CINE_VEC_XYZ), CINE_INTHINTS(kModes, 0), CINE_INTERNAL,
                            CINE_CHANNEL("last", 0, "float"), CINE_CHANNEL_END),
                        1);
            }),
            0);
  ASSERT_EQ(Names(), (std::vector<std::string>{"first", "last"}));
  std::vector<CineChannelDef *> r = Records();
  // "first" is the record declared just before, so tags applied without regard to the skip would
  // land here and turn 2.0 into 9.0.
  EXPECT_EQ(r[0]->defDouble, 2.0) << "the skipped channel's default stays away";
  EXPECT_EQ(r[0]->vectorMode, CINE_VEC_V);
  EXPECT_EQ(r[0]->intHints, nullptr);
  EXPECT_EQ(r[0]->internal, 0);
  // "last" has no default tag and gets 0, not a value carried over from an earlier channel.
  EXPECT_EQ(r[1]->defDouble, 0.0);
}

// Covers how far a call gets before it fails. Records declared ahead of the bad name stay in the
// definition, while "never", which follows it, isn't declared.
TEST_F(PackageTest, ColoursNamesAndBuilderFailures) {
  DbCapture capture(1);
  int32_t result = -1;
  ASSERT_EQ(Catch([&] {
              result = CinePackageAddChannel(
                  "probe", CINE_CHANNEL(".tint", 0, "float"), CINE_VECTOR(CINE_VEC_RGB),
                  CINE_CHANNEL("uv", 0, "float"), CINE_VECTOR(CINE_VEC_UV),
                  CINE_COMPDEFS(0.25, 0.5, 99.0), CINE_CHANNEL("map", 0, "filepath"),
                  CINE_CHANNEL("bad name", 0, "float"), CINE_CHANNEL("never", 0, "float"),
                  CINE_CHANNEL_END);
            }),
            0);
  EXPECT_EQ(result, 0) << "a bad name fails the call";
  EXPECT_TRUE(capture.contains("RGB channels .tint defined with non-color exo-type!"));
  EXPECT_TRUE(capture.contains("map: filepath channel w/o type, assumed output only"));
  // A name that starts with a dot leaves only the component names, so ".tint" gives "R", "G" and
  // "B" instead of ".tint.R" and so on.
  ASSERT_EQ(Names(), (std::vector<std::string>{"R", "G", "B", "uv.U", "uv.V", "map"}));
  std::vector<CineChannelDef *> r = Records();
  // The declared "float" is replaced by the colour type after the message; the channel isn't
  // refused.
  EXPECT_EQ(r[0]->type->code, EXO_COLOR1);
  EXPECT_EQ(r[3]->defDouble, 0.25);
  // CINE_COMPDEFS takes three numbers whatever the vector mode. UV uses the first two, and 99.0 is
  // read but goes nowhere.
  EXPECT_EQ(r[4]->defDouble, 0.5);
  EXPECT_EQ(r[5]->kind, CINE_KIND_OBJECT) << "a text type without a second type";
  // Component defaults need 2 to 4 components.
  ASSERT_EQ(Catch([&] {
              result = CinePackageAddChannel("probe", CINE_CHANNEL("single", 0, "float"),
                                             CINE_COMPDEFS(1.0, 2.0, 3.0), CINE_CHANNEL_END);
            }),
            0);
  // Component defaults on a channel with one component fail the call; they are not merely ignored.
  EXPECT_EQ(result, 0);
  // An unknown package is a caller error: nothing is declared.
  ASSERT_EQ(Catch([&] {
              result = CinePackageAddChannel("nobody", CINE_CHANNEL("x", 0, "float"),
                                             CINE_CHANNEL_END);
            }),
            0);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(capture.contains("CinePackageAddChannel() unknown package: nobody"));
}

TEST_F(PackageTest, DescriptorsAndDefaultsSetAfterwards) {
  // The null name ends the list before the count of 5 does, so "unseen" isn't declared. Only "old"
  // has a fifth field other than -1; it draws the message and is declared all the same.
  const CineChannelDesc descs[] = {
      {"count", EXO_INTEGER, CINE_VEC_V, 3.9, -1, kModes, 0},
      {"pos", EXO_FLOAT, CINE_VEC_XYZ, 0.5, -1, nullptr, 0},
      {"old", EXO_FLOAT, CINE_VEC_V, 1.0, 12, nullptr, 0},
      {nullptr, 0, 0, 0.0, -1, nullptr, 0},
      {"unseen", EXO_FLOAT, CINE_VEC_V, 1.0, -1, nullptr, 0},
  };
  DbCapture capture(1);
  int32_t result = 0;
  ASSERT_EQ(Catch([&] { result = CinePackageAddChannelDesc("probe", descs, 5); }), 0);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(capture.contains("old-style texture channel definition: old"));
  ASSERT_EQ(Names(), (std::vector<std::string>{"count", "pos.X", "pos.Y", "pos.Z", "old"}));
  std::vector<CineChannelDef *> r = Records();
  // A descriptor's 3.9 becomes 3, whereas the tag form rounds to the nearest integer and would
  // give 4.
  EXPECT_EQ(r[0]->defInt, 3) << "truncated";
  EXPECT_EQ(r[0]->intHints, kModes);
  EXPECT_EQ(r[2]->defDouble, 0.5);
  // CinePackageSetDefault takes an untyped pointer, so the caller must match the channel: one
  // double per component for a float vector, an int32_t for an integer channel.
  const double vector[3] = {7.0, 8.0, 9.0};
  const int32_t integer = 42;
  ASSERT_EQ(Catch([&] {
              // A null package name means the current definition, here "probe" from SetUp. The
              // bare name "pos" addresses the whole vector and reads three doubles.
              CinePackageSetDefault(nullptr, "pos", vector);
              CinePackageSetDefault(nullptr, "count", &integer);
            }),
            0);
  EXPECT_EQ(r[1]->defDouble, 7.0);
  EXPECT_EQ(r[3]->defDouble, 9.0);
  EXPECT_EQ(r[0]->defInt, 42);
  // With the component in the name a single double is read, and the neighbours keep 7 and 9.
  const double one = -1.0;
  ASSERT_EQ(Catch([&] { CinePackageSetDefault(nullptr, "pos.Y", &one); }), 0);
  EXPECT_EQ(r[1]->defDouble, 7.0);
  EXPECT_EQ(r[2]->defDouble, -1.0);
  EXPECT_EQ(r[3]->defDouble, 9.0);
}

// Setters called with a null name act on the current definition, so their effect depends on the
// calls before them. Defining a package makes it current, and so does naming one in a setter.
TEST_F(PackageTest, SettersNameTheCurrentDefinition) {
  CinePackageDef *probe = DefinitionOf("probe");
  ASSERT_EQ(Catch([] { CinePackageDefine("second"); }), 0);
  CinePackageDef *second = DefinitionOf("second");
  CinePackagePostLoadFunc(nullptr, [](Cinema *) {});
  EXPECT_NE(second->postLoad, nullptr) << "the last defined is current";
  EXPECT_EQ(probe->postLoad, nullptr);
  // "second" is current up to here. Naming "probe" switches back, which the CinePackageCollectFunc
  // call with a null name then shows.
  CinePackageSetLocal("probe", nullptr, nullptr, 24);
  CinePackageCollectFunc(nullptr, [](XObject, int32_t) {});
  EXPECT_NE(probe->collect, nullptr) << "naming a definition makes it current";
  EXPECT_EQ(probe->localSize, 24);
  DbCapture capture(1);
  CinePackageSetFuncs("nobody", nullptr);
  EXPECT_TRUE(capture.contains("CinePackageSetFuncs() unknown package: nobody"));
  EXPECT_EQ(HostLookupServer("package2", "second", 0) != nullptr, true);
  EXPECT_STREQ(ServerGetInfoTag(HostLookupServer("package2", "second", 0), "internal.wrapper"),
               "second");
  const TextHint *modes = CineChannelVectorTextHints();
  // Vector modes index this table, and the null name at 7 ends it.
  EXPECT_STREQ(modes[4].name, "RGBA");
  EXPECT_EQ(modes[7].name, nullptr);
}

// A package filling its channels through the builder object itself.
std::vector<KxResult> gResults;
// Records the answer of each builder call and returns 0 itself, so a failure of the package can
// only come from what the builder remembers. The order of the calls matters, as the expected list
// is compared by position.
KxResult ThroughTheObject(void *, XObject builder) {
  const CineAddChanMethods *m = reinterpret_cast<const CineAddChanMethods *>(builder->methods);
  gResults.push_back(m->VectorMode(builder, "XY"));  // nothing open
  gResults.push_back(m->BeginChannel(builder, "offset", "distance"));
  gResults.push_back(m->VectorMode(builder, "XY"));
  const double values[2] = {3.0, 4.0};
  gResults.push_back(m->ComponentDefaults(builder, values));
  gResults.push_back(m->MarkInternal(builder));
  XObject object = nullptr;
  gResults.push_back(m->DefaultObject(builder, &object));  // no second type
  // The older interface is presented over the builder.
  XObject old = XObjectQuery(builder, GUIDLookup(CINE_ADDCHAN_OLD_IID_TEXT));
  // Leaving here would make gResults one entry short, so the comparison in the test fails as well.
  if (!old)
    return KXe_FAILED;
  const CineAddChanMethods *o = reinterpret_cast<const CineAddChanMethods *>(old->methods);
  // The call goes through the other interface but meets the failure recorded through the first,
  // which shows that both share one state.
  gResults.push_back(o->BeginChannel(old, "name", "string"));
  XObjectRelease(old);
  return 0;
}

TEST_F(PackageTest, BuilderFailuresAreStickyAndFailThePackage) {
  int32_t code = 0;
  ASSERT_EQ(Catch([&] {
              CinePackageAddChanFunc("probe", ThroughTheObject, nullptr);
              code = CineDefineType(0, 0, "probe");
            }),
            0);
  ASSERT_GT(code, 0);
  // Cleared after the type is defined, so that what is recorded from here on comes from
  // CineItemCreate, which initialises the package on first use.
  gResults.clear();
  Cinema *scene = nullptr;
  ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  DbCapture capture(1);
  // Creating the item answers with the builder's first failure, although the callback returned 0.
  EXPECT_EQ(InBlock([&] { CineItemCreate(scene, code); }), KXe_NOTFOUND);
  // The first failure (no channel open) is kept: every later call but
  // MarkInternal answers it.
  std::vector<KxResult> expect = {KXe_NOTFOUND, KXe_NOTFOUND, KXe_NOTFOUND, KXe_NOTFOUND, 0,
                                  KXe_NOTFOUND, KXe_NOTFOUND};
  EXPECT_EQ(gResults, expect);
  EXPECT_TRUE(capture.contains("failed to add package probe"));
  CinePackage *package = CinePackageFind("probe");
  // The failed package can still be found by name, but it has no object and counts no instance.
  EXPECT_EQ(package->object, nullptr);
  EXPECT_EQ(package->instanceCount, 0);
  gResults.clear();
  // The second attempt gives the same code without running the callback, so the failure is
  // remembered with the package.
  EXPECT_EQ(InBlock([&] { CineItemCreate(scene, code); }), KXe_NOTFOUND);
  EXPECT_TRUE(gResults.empty()) << "initialisation is tried once";
}

// The results of the earlier calls can be dropped because the builder keeps its first failure: the
// code from DefaultObject reports a failed BeginChannel, VectorMode, ComponentDefaults or
// ValueType too.
KxResult BuildGood(void *, XObject builder) {
  const CineAddChanMethods *m = reinterpret_cast<const CineAddChanMethods *>(builder->methods);
  m->BeginChannel(builder, "offset", "distance");
  m->VectorMode(builder, "XY");
  const double values[2] = {3.0, 4.0};
  m->ComponentDefaults(builder, values);
  m->MarkInternal(builder);
  m->BeginChannel(builder, "name", "string");
  // The value type has to be set before DefaultObject, as the default value is an object of that
  // second type.
  m->ValueType(builder, "string");
  XObject object = nullptr;
  KxResult code = m->DefaultObject(builder, &object);
  // The text is written into the channel's own default value, which the test reads back from the
  // record. object starts as null and is released whether or not the call succeeded.
  if (code == 0)
    ValueObjDecode(object, 1, "anonymous");
  XObjectRelease(object);
  return code;
}

// Compares the two ways a runtime package gets its channels: "built" has them made by a callback,
// "probe" has them copied from the definition's tag list. Creating one item of each type
// initialises both.
TEST_F(PackageTest, RuntimePackagesGetTheirOwnCopies) {
  int32_t builtType = 0, probeType = 0;
  ASSERT_EQ(Catch([&] {
              CinePackageDefine("built");
              CinePackageAddChanFunc("built", BuildGood, nullptr);
              builtType = CineDefineType(0, 0, "built");
              CinePackageAddChannel("probe", CINE_CHANNEL("label", 0, "string"),
                                    CINE_VALUETYPE(0, nullptr), CINE_DEFTEXT("copied"),
                                    CINE_CHANNEL_END);
              probeType = CineDefineType(0, 0, "probe");
            }),
            0);
  Cinema *scene = nullptr;
  ASSERT_EQ(InBlock([&] {
              scene = CinemaCreate(0);
              CineItemCreate(scene, builtType);
              CineItemCreate(scene, probeType);
            }),
            0);
  CinePackage *built = CinePackageFind("built");
  // Two records for the XY channel and one for "name".
  ASSERT_EQ(built->channels.count, 3u);
  auto *x = (CineChannelDef *)built->channels.elements[0];
  auto *y = (CineChannelDef *)built->channels.elements[1];
  auto *name = (CineChannelDef *)built->channels.elements[2];
  EXPECT_STREQ(x->name, "offset.X");
  EXPECT_EQ(x->package, built);
  EXPECT_EQ(y->defDouble, 4.0);
  // MarkInternal was called once while "offset" was open, and the second component has the mark
  // too.
  EXPECT_EQ(y->internal, 1);
  char text[32];
  ASSERT_EQ(Catch([&] { ExoEncode(name->second, name->defaultValue, 0, text, sizeof text); }), 0);
  EXPECT_STREQ(text, "anonymous");
  // A definition's records are copied: own name, own default value.
  CinePackage *probe = CinePackageFind("probe");
  ASSERT_EQ(probe->channels.count, 1u);
  auto *copy = (CineChannelDef *)probe->channels.elements[0];
  auto *original = (CineChannelDef *)def->channels.elements[0];
  // The addresses are compared, not the text: with shared storage, freeing the package's record
  // would leave the definition with a dangling pointer.
  EXPECT_NE(copy->name, original->name);
  EXPECT_NE(copy->defaultValue, original->defaultValue);
  EXPECT_EQ(copy->package, probe);
  // Only the copy points to a runtime package; the definition's record belongs to none.
  EXPECT_EQ(original->package, nullptr);
  ASSERT_EQ(Catch([&] { ExoEncode(copy->second, copy->defaultValue, 0, text, sizeof text); }), 0);
  EXPECT_STREQ(text, "copied");
  // The clean-up frees every default value before the value types stop.
  UndoSuspendBegin();
  EXPECT_EQ(Catch([] { CinemaCleanup(); }), 0);
  UndoSuspendEnd();
  // The record pointers taken before the clean-up are read again here, so this relies on the
  // records outliving it, with only their default values freed and set to null. That holds for the
  // definition's record as well as for the runtime copies.
  EXPECT_EQ(copy->defaultValue, nullptr);
  EXPECT_EQ(original->defaultValue, nullptr);
  EXPECT_EQ(name->defaultValue, nullptr);
}

}  // namespace
