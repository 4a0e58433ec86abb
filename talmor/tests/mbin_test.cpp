// ctest label: thread (also run under ThreadSanitizer)
// Mesh bins: descriptor codes, binning the polygons of OBJ fixtures by
// material, part and selection-set masks (python3-tinyobjloader reads the
// same files and a Python element match of the ";" lists is the oracle),
// the polygon tests, vertex-buffer stamps, re-binning, shared meshes,
// smoothing and the events on "mbinPort".
//
// The masks reach binning as the scene's render item's "binStack": a
// "shaderStack" of stand-in group evaluators answering "textureEval" and
// "textureMask", each naming its group item, tag type and tag.
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/cache.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/hygraph.h>
#include <brevik/mt.h>
#include <talmor/ikxitem.h>
#include <talmor/imesh.h>
#include <talmor/mbin.h>
#include <talmor/mesh.h>
#include <talmor/pvmath.h>
#include <talmor/rndr.h>
#include <talmor/shade.h>
#include <talmor/txtr.h>

#include "../rndr/geocache_private.h"
#include "dbcapture.h"
#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "shadetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

constexpr uint32_t kMatr = 0x4D415452, kPart = 0x50415254, kPick = 0x5049434B;

// A stand-in layer evaluator: a group's (with a mask) or a plain layer's.
struct Filter {
  CineItem *group = nullptr;
  bool mask = false;
  uint32_t tagType = 0;
  std::string tag;
  EvalStack *inner = nullptr;  // the group's members
  double opacity = 1.0;
  bool smooths = false;  // a plain layer that overrides the first smoothing value
  double smoothValue = 0.0;
  CineItem *maskItem = nullptr;  // the item the mask names
};

Filter *Of(XObject self) { return static_cast<Filter *>(XObjectCastTrans(self)); }
const char *Kind(XObject) { return "tst.binFilter"; }
int32_t Compare(XObject, XObject) { return 0; }  // every filter is a node of its own
KxResult Update(XObject, XObject) { return 0; }
KxResult Ident(XObject, const char **out) {
  *out = nullptr;
  return (KxResult)0x80000001u;
}
KxResult GetItem(XObject self, CineItem **out) {
  *out = Of(self)->group;
  return 0;
}
int32_t Blend(XObject self, double *opacity, int32_t *invert, int32_t *mode) {
  *opacity = Of(self)->opacity;
  *invert = *mode = 0;
  return 1;
}
int32_t Smoothing(XObject self, double *a, double *, int32_t *, int32_t *, int32_t *) {
  if (!Of(self)->smooths)
    return 0;
  *a = Of(self)->smoothValue;
  return 1;
}
uint32_t TagType(XObject self) { return Of(self)->tagType; }
KxResult Tag(XObject self, const char **out) {
  *out = Of(self)->tag.empty() ? nullptr : Of(self)->tag.c_str();
  return 0;
}
KxResult MaskItem(XObject self, CineItem **out) {
  *out = Of(self)->maskItem;
  return 0;
}
int32_t SurfaceType(XObject) { return 0; }
KxResult Stack(XObject self, EvalStack **out) {
  *out = Of(self)->inner;
  return 0;
}

XCOMMethod gFilterMethods[7] = {nullptr, nullptr, nullptr, (XCOMMethod)Kind, (XCOMMethod)Compare,
                                (XCOMMethod)Update, (XCOMMethod)Ident};
TextureEvalMethods gEvalMethods = [] {
  TextureEvalMethods m = {};
  m.Smoothing = Smoothing;
  m.Blend = Blend;
  m.GetItem = GetItem;
  return m;
}();
TextureMaskMethods gMaskMethods = {nullptr, nullptr,     nullptr, TagType, Tag,    MaskItem,
                                   SurfaceType, Stack, nullptr, nullptr, nullptr};

void DefineFilters() {
  if (XCOMObjectDefined("tst.binMask"))
    return;
  for (const char *name : {"tst.binMask", "tst.binLayer"}) {
    XCOMDefineObject(name, nullptr);
    XCOMAddInterface(name, GUIDLookup(EVALFILTER_IID_TEXT), gFilterMethods);
    XCOMAddInterface(name, GUIDLookup(TEXTUREEVAL_IID_TEXT), (XCOMMethod *)&gEvalMethods);
  }
  XCOMAddInterface("tst.binMask", GUIDLookup(TEXTUREMASK_IID_TEXT), (XCOMMethod *)&gMaskMethods);
}

void *NewShaderStack(CineItem *, int32_t) {
  ExoType *type = ExoTypeLookup(0, "evalstack");
  void *value = type ? type->alloc(type) : nullptr;
  if (value)
    EvalStackSetType(EvalStackExoExtract(value), "shaderStack");
  return value;
}

// One mask of a tree: tag type and tag (empty: none), its children.
struct MaskSpec {
  uint32_t type;
  std::string tag;
  std::vector<MaskSpec> children;
};

// The Python side of a tree: [(index, type, tag, children), ...].
std::string PyTree(const std::vector<MaskSpec> &specs, int &next) {
  std::string out = "[";
  for (const MaskSpec &s : specs) {
    int index = next++;
    const char *type = s.type == kMatr ? "MATR" : s.type == kPart ? "PART" : "PICK";
    out += "(" + std::to_string(index) + ",'" + type + "','" + s.tag + "'," + PyTree(s.children, next) + "),";
  }
  return out + "]";
}

// The PICK list of face i (None: no PICK tag), the same table in C++ and Python.
const char *const kPicks[] = {"a", "ab", "a;b", "b;a", "ab;b", "b", "x;ab", nullptr};
constexpr const char *kPyPicks = "['a', 'ab', 'a;b', 'b;a', 'ab;b', 'b', 'x;ab', None]";

// Per face the indices of the masks that apply, walked as binning walks
// them (a node's children only when it applies; PICK by whole ";" element);
// the output: for each distinct tuple in sorted order, its face count, its
// length and its indices.
const char *const kBinOracle = R"(
tree = eval(sys.stdin.readline())
picks = eval(sys.stdin.readline())
pos, faces, materials, groups = fixture(sys.stdin.readline().strip())

def applying(nodes, tags, out):
    for index, kind, tag, children in nodes:
        if tag == '':
            ok = True
        elif kind == 'MATR':
            ok = tags['MATR'] == tag
        elif kind == 'PART':
            ok = tags['PART'] == tag
        else:
            ok = tags['PICK'] is not None and tag in tags['PICK'].split(';')
        if ok:
            out.append(index)
            applying(children, tags, out)
    return out

bins = collections.Counter()
for i in range(len(faces)):
    tags = {'MATR': materials[i], 'PART': groups[i], 'PICK': picks[i % len(picks)]}
    bins[tuple(applying(tree, tags, []))] += 1
out = []
for key in sorted(bins):
    out += [bins[key], len(key)] + list(key)
print(' '.join(str(v) for v in out))
)";

class MeshBins : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(PVMathStartup(), 1);
    ASSERT_EQ(Catch([] { DefineFilters(); }), 0);
    ASSERT_EQ(Catch([] {
                CinePackageDefine("tt.render");
                CinePackageAddChannel("tt.render", CINE_CHANNEL("binStack", 0, "evalstack"),
                                      CINE_VALUETYPE(0, "shaderStack"), CINE_FUNCS(NewShaderStack, NULL),
                                      CINE_CHANNEL("shadeStack", 0, "evalstack"),
                                      CINE_VALUETYPE(0, "shaderStack"), CINE_FUNCS(NewShaderStack, NULL),
                                      CINE_CHANNEL_END);
                CineDefineType(9, 0, "tt.render");
              }),
              0);
    meshItemType = DefineType("tt.meshItem");
    Settle();
    render = Make(9);
    item = Make(meshItemType);
    ShadeSetContext(scene, 0.0);
  }
  void TearDown() override {
    MeshBinSetContext(nullptr);
    for (Mesh *m : meshes)
      MeshDestroy(m);
    for (XObject f : filters)
      XObjectRelease(f);
    for (EvalStack *s : inner)
      EvalStackRelease(s);
    PVMathShutdown();
    ShadeSceneTest::TearDown();
  }

  // A type of items that masks may name.
  int32_t MaskItemType() {
    int32_t type = DefineType("tt.maskItem");
    Settle();
    CineTypeAddTag(type, "isMaskItem", ".");
    EXPECT_TRUE(CineTypeIsMask(type));
    return type;
  }
  // The render item's stack value of channel name in the unit's context.
  EvalStack *RenderStack(const char *name) {
    CineEval *eval = ShadeCineEval(scene);
    EXPECT_NE(eval, nullptr);
    return (EvalStack *)CineEvalChannelVal(eval, render, CineItemLookupChannel(render, name));
  }
  // A new filter object over f (kept until the end of the test).
  XObject NewFilter(Filter f) {
    owned.push_back(std::make_unique<Filter>(std::move(f)));
    XObject o = nullptr;
    EXPECT_EQ(Catch([&] {
                o = XObjectAllocate(owned.back()->mask ? "tst.binMask" : "tst.binLayer", owned.back().get(),
                                    GUIDLookup(EVALFILTER_IID_TEXT));
              }),
              0);
    filters.push_back(o);
    return o;
  }
  // Pushes the masks of specs onto stack, making one "mask" group item per
  // mask in tree order (so the group indices are 0, 1, ... in that order),
  // under parent as the shader tree holds them.
  void PushMasks(EvalStack *stack, const std::vector<MaskSpec> &specs, CineItem *parent) {
    for (const MaskSpec &s : specs) {
      Filter f;
      f.group = Make(CineLookupType("mask"), parent);
      f.mask = true;
      f.tagType = s.type;
      f.tag = s.tag;
      groups.push_back(f.group);
      if (!s.children.empty()) {
        f.inner = EvalStackCreate();
        EvalStackSetType(f.inner, "shaderStack");
        inner.push_back(f.inner);
      }
      EvalStack *children = f.inner;
      XObject o = NewFilter(std::move(f));
      if (children)
        PushMasks(children, s.children, groups.back());
      ASSERT_EQ(Catch([&] { EvalStackAddFilter(stack, XObjectAddRef(o)); }), 0);
    }
  }
  void UseTree(const std::vector<MaskSpec> &specs) {
    EvalStack *stack = RenderStack("binStack");
    ASSERT_NE(stack, nullptr);
    PushMasks(stack, specs, render);
  }
  // Bins the mesh's polygons for the test item.
  void Bin(Mesh *mesh) { MeshOTValidateItem(mesh, item); }
  // A binning pass over the mesh, as a re-bin would ask for; the bin's
  // polygon count after it (from 0 after a re-bin, else added up).
  int32_t Pass(Mesh *mesh, MeshBin *bin) {
    MeshChangeEvent(mesh, MESH_CHG_BINNING);
    Bin(mesh);
    return MeshBinNumPol(bin);
  }
  Mesh *Keep(Mesh *m) {
    meshes.push_back(m);
    return m;
  }
  // The cube fixture, kept and binned for the current item.
  FixtureMesh BinnedCube() {
    FixtureMesh f = LoadFixture("cube");
    Keep(f.mesh);
    Bin(f.mesh);
    return f;
  }
  // Each bin as (its applying group indices, decoded from its descriptor) -> polygon count.
  std::map<std::vector<int>, int> Partition(Mesh *mesh) {
    std::map<std::vector<int>, int> out;
    Ord *list = MeshBinListItem(mesh, item, 0);
    EXPECT_NE(list, nullptr);
    for (uint32_t i = 0; list && i < list->count; i++) {
      MeshBin *bin = (MeshBin *)list->elements[i];
      std::vector<int> key;
      const char *d = MeshBinDesc(bin);
      for (size_t k = 0; d[k] && d[k + 1]; k += 2)
        key.push_back(MeshBinDescDecode(d + k));
      EXPECT_EQ(out.count(key), 0u) << "two bins of one descriptor";
      out[key] = MeshBinNumPol(bin);
    }
    return out;
  }
  std::map<std::vector<int>, int> Oracle(const std::string &fixture, const std::vector<MaskSpec> &specs) {
    int next = 0;
    std::string input = PyTree(specs, next) + "\n" + kPyPicks + "\n" + FixturePath(fixture) + "\n";
    std::vector<double> v = RunPythonOracle((std::string(kPyFixtures) + kBinOracle).c_str(), input);
    std::map<std::vector<int>, int> out;
    for (size_t at = 0; at + 1 < v.size();) {
      int count = (int)v[at], n = (int)v[at + 1];
      std::vector<int> key(v.begin() + (long)at + 2, v.begin() + (long)at + 2 + n);
      out[key] = count;
      at += 2 + (size_t)n;
    }
    return out;
  }
  // A fixture with the PICK list of face i from kPicks.
  FixtureMesh LoadWithPicks(const std::string &name) {
    FixtureMesh f = LoadFixture(name);
    Keep(f.mesh);
    MeshBatchBegin(f.mesh);
    for (size_t i = 0; i < f.polygons.size(); i++) {
      if (const char *pick = kPicks[i % 8]) {
        EXPECT_EQ(PTagSet(f.polygons[i], kPick, pick), 0);
      }
    }
    MeshChangeEvent(f.mesh, MESH_CHG_POLYGONS);
    MeshBatchEnd(f.mesh);
    return f;
  }

  int32_t meshItemType = 0;
  CineItem *render = nullptr, *item = nullptr;
  std::vector<CineItem *> groups;
  std::vector<Mesh *> meshes;
  std::vector<XObject> filters;
  std::vector<EvalStack *> inner;
  std::vector<std::unique_ptr<Filter>> owned;
};

TEST(MeshBinDesc, CodesRoundTripUpToTheLastIndex) {
  const struct {
    int index;
    unsigned char b0, b1;
  } rows[] = {{0, 1, 1}, {127, 128, 1}, {128, 1, 2}, {16383, 128, 128}, {200, 73, 2}};
  for (const auto &r : rows) {
    char code[2];
    ASSERT_EQ(MeshBinDescEncode(r.index, code), 1) << r.index;
    EXPECT_EQ((unsigned char)code[0], r.b0) << r.index;
    EXPECT_EQ((unsigned char)code[1], r.b1) << r.index;
    EXPECT_EQ(MeshBinDescDecode(code), r.index);
  }
  char code[2];
  for (int bad : {-1, 16384, 32640})
    EXPECT_EQ(MeshBinDescEncode(bad, code), 0) << bad;
}

// The 16384th group of a scene still gets a code (its bytes 128, 128); the
// 16385th is refused with a failed check and adds nothing to descriptors.
TEST_F(MeshBins, TheGroupPastTheLastCodeIsRefused) {
  int32_t mask = CineLookupType("mask");
  ASSERT_EQ(InBlock([&] {  // numbered in item order, wherever they sit
              for (int i = 0; i < MBIN_MAX_GROUPS - 1; i++)
                CineItemCreate(scene, mask);
            }),
            0);
  UseTree({{0, "", {}}, {0, "", {}}});  // two tagless masks: groups 16384 and 16385
  DbCapture capture(1);
  FixtureMesh f = BinnedCube();
  EXPECT_EQ(MeshBinGroupIndex(groups[0]), MBIN_MAX_GROUPS - 1);
  EXPECT_EQ(MeshBinGroupIndex(groups[1]), -1);
  EXPECT_TRUE(capture.contains("too many shader-tree groups")) << capture.text();
  std::map<std::vector<int>, int> want = {{{MBIN_MAX_GROUPS - 1}, (int)f.polygons.size()}};
  EXPECT_EQ(Partition(f.mesh), want);
  MeshBin *bin = MeshBinFromPol(item, f.polygons[0]);
  ASSERT_NE(bin, nullptr);
  EXPECT_STREQ(MeshBinDesc(bin), "\x80\x80");
}

TEST(MeshBinPick, ElementsAreWholeListEntries) {
  const struct {
    const char *list, *element;
    int want;
  } rows[] = {{"a", "a", 1},      {"a;b", "a", 1},  {"b;a", "a", 1},   {"ab", "a", 0},   {"ab;b", "a", 0},
              {"x;ab", "ab", 1},  {"ba;a", "a", 1}, {"ab;b", "b", 1},  {"", "a", 0},     {nullptr, "a", 0},
              {"a", nullptr, 0},  {"a", "", 0},     {"a;;b", "b", 1},  {"abc", "b", 0}};
  for (const auto &r : rows)
    EXPECT_EQ(MeshBinPickHasElement(r.list, r.element), r.want)
        << (r.list ? r.list : "(null)") << " / " << (r.element ? r.element : "(null)");
}

// Acceptance: the bins and their polygon counts are the partition of the
// faces by the tuple of applying masks, as Python computes it from the
// same OBJ files; faces without tags share one bin.
TEST_F(MeshBins, BinsPartitionFacesByTheirApplyingMasks) {
  const std::vector<MaskSpec> tree = {
      {kMatr, "red", {{kPick, "a", {}}}},
      {kPart, "sides", {{kMatr, "green", {{kPick, "b", {}}}}}},
      {kPick, "ab", {}},
      {kMatr, "ringA", {}},
      {kMatr, "nothing", {{0, "", {}}}},  // never applies, so neither does its tagless child
      {0, "", {}},                       // applies to every face
  };
  UseTree(tree);
  for (const char *name : {"cube", "torus"}) {
    SCOPED_TRACE(name);
    item = Make(meshItemType);  // one mesh item per fixture
    FixtureMesh f = LoadWithPicks(name);
    Bin(f.mesh);
    EXPECT_EQ(Partition(f.mesh), Oracle(name, tree));
  }
  // Without tags every face of the grid falls into the bin of the tagless mask.
  item = Make(meshItemType);
  FixtureMesh grid = LoadFixture("grid");
  Keep(grid.mesh);
  Bin(grid.mesh);
  std::map<std::vector<int>, int> want = {{{9}, (int)grid.polygons.size()}};
  EXPECT_EQ(Partition(grid.mesh), want);
}

// A bin keeps only the tags of kinds whose masks applied.
TEST_F(MeshBins, ABinKeepsTheTagsOfMasksThatApplied) {
  UseTree({{kPart, "top", {}}});
  FixtureMesh f = BinnedCube();
  ASSERT_EQ(MeshNumBinsItem(f.mesh, item), 2);
  Ord *list = MeshBinListItem(f.mesh, item, 0);
  for (uint32_t i = 0; i < list->count; i++) {
    MeshBin *bin = (MeshBin *)list->elements[i];
    EXPECT_EQ(MeshBinMaterialPTag(bin), nullptr);
    XObject tags = MeshBinAcquireTags(bin);
    ASSERT_NE(tags, nullptr);
    const char *text = nullptr;
    EXPECT_EQ(IKXTAGS_CALL(tags, Get)(tags, kMatr, &text), (KxResult)0x80000017u);
    int32_t count = -1;
    EXPECT_EQ(IKXTAGS_CALL(tags, Count)(tags, &count), 0);
    if (MeshBinNumPol(bin) == 1) {  // the "top" face
      EXPECT_STREQ(MeshBinPartPTag(bin), "top");
      EXPECT_EQ(count, 1);
      uint32_t code = 0;
      EXPECT_EQ(IKXTAGS_CALL(tags, ByIndex)(tags, 0, &code, &text), 0);
      EXPECT_EQ(code, kPart);
      EXPECT_STREQ(text, "top");
    } else {
      EXPECT_EQ(MeshBinPartPTag(bin), nullptr);
      EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(IKXTAGS_CALL(tags, ByIndex)(tags, count, nullptr, &text), (KxResult)0x80000015u);
    EXPECT_EQ(IKXTAGS_CALL(tags, Set)(tags, kPart, "x"), (KxResult)0x80000001u);
    XObjectRelease(tags);
  }
}

// Acceptance: with selection sets "a", "ab" and "a;b" and masks "a" and
// "ab", each polygon tests 1 against its own bin and 0 against the other
// ("a" is not an element of "ab"); MeshBinFromPol answers the same bin on
// every call.
TEST_F(MeshBins, PolygonsTestInTheirOwnBinOnly) {
  UseTree({{kPick, "a", {}}, {kPick, "ab", {}}});
  Mesh *mesh = Keep(MeshCreate());
  std::vector<Vertex *> v = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  const char *sets[] = {"a", "ab", "a;b", "a", "ab"};
  std::vector<Polygon *> pols;
  MeshBatchBegin(mesh);
  for (const char *s : sets) {
    pols.push_back(MeshNewPolygon(mesh, Face(), 4, v.data(), 0));
    EXPECT_EQ(PTagSet(pols.back(), kPick, s), 0);
  }
  MeshChangeEvent(mesh, MESH_CHG_POLYGONS);
  MeshBatchEnd(mesh);
  Bin(mesh);
  Ord *list = MeshBinListItem(mesh, item, 0);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 2u);
  for (size_t i = 0; i < pols.size(); i++) {
    bool inA = strcmp(sets[i], "ab") != 0;
    for (uint32_t b = 0; b < list->count; b++) {
      MeshBin *bin = (MeshBin *)list->elements[b];
      bool binA = MeshBinDescDecode(MeshBinDesc(bin)) == 0;
      EXPECT_EQ(MeshBinTestPol(bin, pols[i], item), inA == binA ? 1 : 0) << sets[i] << " bin " << b;
    }
    MeshBin *from = MeshBinFromPol(item, pols[i]);
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(MeshBinDescDecode(MeshBinDesc(from)), inA ? 0 : 1) << sets[i];
    EXPECT_EQ(MeshBinFromPol(item, pols[i]), from);
  }
  EXPECT_EQ(MeshBinTestPol(nullptr, pols[0], item), 0);
  EXPECT_EQ(MeshBinFromPol(nullptr, pols[0]), nullptr);
}

// Acceptance: adding a group re-bins; a re-bin with the same polygons keeps
// the vertex-buffer stamp valid, one more polygon invalidates it.
TEST_F(MeshBins, ReBinningKeepsStampsOfTheSamePolygons) {
  UseTree({{kMatr, "red", {}}});
  FixtureMesh f = BinnedCube();
  MeshBin *red = MeshBinFromPol(item, f.polygons[0]);
  ASSERT_NE(red, nullptr);
  EXPECT_STREQ(MeshBinMaterialPTag(red), "red");
  EXPECT_EQ(MeshBinNumPol(red), 2);
  EXPECT_EQ(MeshBinAVBIsValid(red), 0);  // never reset

  // A new group re-bins every cache of the scene: the same polygons come back.
  Make(CineLookupType("mask"));
  Bin(f.mesh);
  EXPECT_EQ(MeshBinNumPol(red), 2);
  EXPECT_EQ(MeshBinAVBIsValid(red), 1);

  // One more red polygon after the next re-bin: the stamp differs.
  MeshBinningInvalidate(scene);
  MeshBatchBegin(f.mesh);
  Polygon *extra = MeshNewPolygon(f.mesh, Face(), 4, f.points.data(), 0);
  EXPECT_EQ(PTagSet(extra, kMatr, "red"), 0);
  MeshChangeEvent(f.mesh, MESH_CHG_POLYGONS);
  MeshBatchEnd(f.mesh);
  Bin(f.mesh);
  EXPECT_EQ(MeshBinNumPol(red), 3);
  EXPECT_EQ(MeshBinAVBIsValid(red), 0);
}

// The memo answers runs of polygons with the same tags; a second pass
// without a re-bin adds to the counts of the first.
TEST_F(MeshBins, ASecondPassAddsToTheCounts) {
  UseTree({{kMatr, "ringA", {}}});
  FixtureMesh f = LoadFixture("torus");
  Keep(f.mesh);
  Bin(f.mesh);
  std::map<std::vector<int>, int> once = Partition(f.mesh);
  ASSERT_EQ(once.size(), 2u);
  MeshBinSetContext(item);  // the pass bins for the item, as the octree does
  MeshBinCache *cache = MeshBinBegin(f.mesh);
  ASSERT_NE(cache, nullptr);
  for (Polygon *p : f.polygons)
    MeshBinOfPolygon(cache, p);
  MeshBinEnd(cache);
  for (auto &kv : Partition(f.mesh))
    EXPECT_EQ(kv.second, 2 * once[kv.first]);
}

// Acceptance: the recorded "mbinPort" listener sees a bin created on the
// first pass, and destroyed when a pass leaves it without polygons.
TEST_F(MeshBins, BinsAreAnnouncedMadeAndDestroyed) {
  PortRecorder port("mbinPort");
  UseTree({{kMatr, "red", {}}});
  FixtureMesh f = BinnedCube();
  ASSERT_EQ(MeshNumBinsItem(f.mesh, item), 2);
  MeshBin *red = MeshBinFromPol(item, f.polygons[0]);
  EXPECT_EQ(port.CodesFor(red), (std::vector<uint32_t>{MBINe_CREATE, MBINe_REBIN}));
  port.Clear();
  // The red faces turn blue: the red bin goes at the end of the next pass.
  MeshBinningInvalidate(scene);
  MeshBatchBegin(f.mesh);
  for (Polygon *p : f.polygons)
    EXPECT_EQ(PTagSet(p, kMatr, "blue"), 0);
  MeshChangeEvent(f.mesh, MESH_CHG_POLYGONS);
  MeshBatchEnd(f.mesh);
  Bin(f.mesh);
  EXPECT_EQ(port.CodesFor(red), (std::vector<uint32_t>{MBINe_DESTROY}));
  EXPECT_EQ(MeshNumBinsItem(f.mesh, item), 1);
}

// Acceptance: destroying a mesh that two caches share (an item's and the
// bare mesh's) leaves neither with the mesh (AddressSanitizer watches).
TEST_F(MeshBins, ADestroyedMeshLeavesEveryCacheThatUsedIt) {
  UseTree({{kMatr, "red", {}}});
  FixtureMesh f = LoadFixture("cube");
  Bin(f.mesh);
  MeshBin *preview = nullptr;
  ASSERT_EQ(Catch([&] { preview = MeshBinOfPolygon(MeshBinFindCache(f.mesh, nullptr, 1), f.polygons[0]); }), 0);
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(MeshBinGetMesh(preview), f.mesh);
  PortRecorder port("mbinPort");
  MeshDestroy(f.mesh);
  EXPECT_EQ(MeshBinListItem(nullptr, item, 0)->count, 0u);
  size_t destroyed = 0;
  for (const PortEvent &e : port.events)
    destroyed += e.code == MBINe_DESTROY;
  EXPECT_EQ(destroyed, 3u);  // two bins of the item, one of the bare mesh
  // The item's cache bins a new mesh.
  FixtureMesh g = BinnedCube();
  EXPECT_EQ(MeshNumBinsItem(g.mesh, item), 2);
}

// An item whose mesh is replaced while the old mesh lives (its cache keeps the old mesh
// until that announces its destruction): destroying the old mesh takes the bins the new
// mesh was binned into out of the new mesh's octree too, so nothing keeps a freed bin
// (AddressSanitizer watches), and the next binning pass of the new mesh bins it afresh.
TEST_F(MeshBins, AReplacedMeshGoingLeavesNoBinBehind) {
  UseTree({{kMatr, "red", {}}});
  FixtureMesh old = LoadFixture("cube");
  Bin(old.mesh);
  FixtureMesh now = BinnedCube();
  MeshBin *shared = MeshBinFromPol(item, now.polygons[0]);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(MeshOTPolyBin(now.mesh, now.polygons[0]), shared);
  MeshDestroy(old.mesh);
  MeshChangeEvent(now.mesh, MESH_CHG_BINNING);
  Bin(now.mesh);
  MeshBin *bin = MeshBinFromPol(item, now.polygons[0]);
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(MeshBinGetMesh(bin), now.mesh);
  EXPECT_EQ(MeshOTPolyBin(now.mesh, now.polygons[0]), bin);
  EXPECT_EQ(MeshNumBinsItem(now.mesh, item), 2);
}

// The render geometry cache names a surface by its bin: Python's
// h = h * 31 + byte (32 bits) over the bin's synthetic name, an instance's
// xor its index + 1.
TEST_F(MeshBins, GeometryCacheSurfaceIdentifiersHashTheBinsSyntheticName) {
  UseTree({{kMatr, "red", {}}});
  FixtureMesh f = BinnedCube();
  MeshBin *bin = MeshBinFromPol(item, f.polygons[0]);
  ASSERT_NE(bin, nullptr);
  const char *name = MeshBinSynthName(bin);
  ASSERT_TRUE(name && *name);
  std::vector<double> want = RunPythonOracle(
      "import sys\nh = 0\nfor b in sys.stdin.read().encode():\n    h = (h * 31 + b) & 0xFFFFFFFF\n"
      "print(h)\n",
      name);
  ASSERT_EQ(want.size(), 1u);
  GeoCache cache;
  memset(&cache, 0, sizeof cache);
  GeoSurface *s = nullptr, *i = nullptr;
  ASSERT_EQ(Catch([&] {
              s = GeoSurfaceAlloc();
              i = GeoSurfaceAlloc();
              s->cache = i->cache = &cache;
              s->meshBin = i->meshBin = bin;
              i->master = s;
              i->instIndex = 4;
              GeoCacheAppendSurface(&cache, s);
              GeoCacheAppendSurface(&cache, i);
              GeoCacheInit(&cache);
            }),
            0);
  EXPECT_EQ(s->srfId, (uint32_t)want[0]);
  EXPECT_EQ(i->srfId, (uint32_t)want[0] ^ 5u);
  ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
}

// Extra data of bins: each bin of an item's cache holds its own value of a
// slot; slots made after the bins (the container's arrays grow) leave the
// earlier values in place; a bin's values are released when it goes, and a
// bare-mesh cache's bins hold none.
std::vector<int> gReleased;
void Release(void *value, void *data) { gReleased.push_back(*(int *)value + (int)(intptr_t)data); }

TEST_F(MeshBins, BinsHoldExtraDataUntilTheyGo) {
  UseTree({{kMatr, "red", {}}});
  FixtureMesh f = BinnedCube();
  Ord *list = MeshBinListItem(f.mesh, item, 0);
  ASSERT_EQ(list->count, 2u);
  std::vector<MeshBin *> bins = {(MeshBin *)list->elements[0], (MeshBin *)list->elements[1]};
  gReleased.clear();
  Xtra *slot = nullptr;
  std::vector<Xtra *> more(40, nullptr);
  ASSERT_EQ(Catch([&] {
              slot = MeshBinAllocXtraF(sizeof(int), Release, (void *)1000);
              for (size_t i = 0; i < bins.size(); i++)
                *(int *)XtraGetAlloc(slot, bins[i]) = (int)i + 1;
              for (Xtra *&x : more)
                x = MeshBinAllocXtra(0);
            }),
            0);
  static int marker;
  XtraSet(more.back(), bins[0], &marker);
  for (size_t i = 0; i < bins.size(); i++) {
    EXPECT_EQ(XtraItemIsManaged(bins[i]), 1);
    EXPECT_EQ(*(int *)XtraFastGetDB(slot, bins[i]), (int)i + 1);
    EXPECT_EQ(XtraFastGetDB(more.back(), bins[i]), i == 0 ? &marker : nullptr);
  }
  for (Xtra *x : more)
    XtraFree(x);
  MeshBin *preview = nullptr;
  ASSERT_EQ(Catch([&] { preview = MeshBinOfPolygon(MeshBinFindCache(f.mesh, nullptr, 1), f.polygons[0]); }), 0);
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(XtraItemIsManaged(preview), 0);
  EXPECT_EQ(gReleased.size(), 0u);
  MeshBinRemoveCache(item);
  std::sort(gReleased.begin(), gReleased.end());
  EXPECT_EQ(gReleased, (std::vector<int>{1001, 1002}));
  XtraFree(slot);
  EXPECT_EQ(gReleased.size(), 2u) << "the destroyed bins' values are not released twice";
}

// The container system outlives a restart of the bin unit (the scene core holds it): bins
// made after the restart hold the values of a slot allocated after it.
TEST_F(MeshBins, ARestartWhileTheContainersStayUpKeepsBinValues) {
  MBinShutdown();
  ASSERT_EQ(MBinStartup(), 1);
  UseTree({{kMatr, "red", {}}});
  FixtureMesh f = BinnedCube();
  Ord *list = MeshBinListItem(f.mesh, item, 0);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 2u);
  Xtra *slot = nullptr;
  ASSERT_EQ(Catch([&] { slot = MeshBinAllocXtra(sizeof(int)); }), 0);
  for (uint32_t i = 0; i < list->count; i++) {
    EXPECT_EQ(Catch([&] {
                if (int *v = (int *)XtraGetAlloc(slot, list->elements[i]))
                  *v = (int)i + 7;
              }),
              0)
        << i;
    const int *v = (const int *)XtraOptGetDB(slot, list->elements[i]);
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, (int)i + 7);
  }
  XtraFree(slot);
}

// A stopped unit makes no evaluation context: nothing would drop it with its scene, and the
// next start would forget it (a leak).
TEST_F(MeshBins, AStoppedUnitMakesNoEvaluationContext) {
  ASSERT_NE(MBinCine_EvalLookup(scene), nullptr);
  MBinShutdown();
  EXPECT_EQ(MBinCine_EvalLookup(scene), nullptr);
  EXPECT_EQ(ShadeCineEval(scene), nullptr);
  ASSERT_EQ(MBinStartup(), 1);
  EXPECT_NE(ShadeCineEval(scene), nullptr);
}

// Smoothing: the layer nearest the top wins; the disabled switch gives the
// stored values and announces nothing.
TEST_F(MeshBins, TheTopSmoothingOverrideWins) {
  EvalStack *shade = RenderStack("shadeStack");
  ASSERT_NE(shade, nullptr);
  for (double value : {0.25, 0.75}) {
    Filter f;
    f.smooths = true;
    f.smoothValue = value;
    XObject o = NewFilter(f);
    ASSERT_EQ(Catch([&] { EvalStackAddFilter(shade, XObjectAddRef(o)); }), 0);
  }
  FixtureMesh f = BinnedCube();
  MeshBin *bin = MeshBinFromPol(item, f.polygons[0]);
  ASSERT_NE(bin, nullptr);
  PortRecorder port("mbinPort");
  MeshSmoothingEnable(0);
  const double *v = MeshBinSmoothing(bin, 1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[0], 0.0);
  EXPECT_TRUE(port.events.empty());
  MeshSmoothingEnable(1);
  v = MeshBinSmoothing(bin, 1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[0], 0.75);
  EXPECT_EQ(port.CodesFor(bin), (std::vector<uint32_t>{MBINe_UPDATE_SMOOTHING}));
  port.Clear();
  MeshSmoothingInvalidate(scene);  // re-evaluated unchanged: no event
  v = MeshBinSmoothing(bin, 1);
  EXPECT_EQ(v[0], 0.75);
  EXPECT_TRUE(port.events.empty());
}

// A worker thread's smoothing of the bin (argument 0: a pair of the bin and the first value found).
int32_t SmoothOnAThread(MTThread self, void *) {
  auto *job = (std::pair<MeshBin *, double> *)MTThreadGetArg(self, 0);
  const double *v = MeshBinSmoothing(job->first, 1);
  job->second = v ? v[0] : -2.0;
  return 0;
}

// A suspension stops smoothing on its own thread alone, as the switch does (the stored values,
// nothing announced), while another thread goes on smoothing; it ends with its frame, whether
// that closes or unwinds.
TEST_F(MeshBins, ASuspensionStopsSmoothingOnItsThreadUntilItsFrameEnds) {
  Filter smooth;
  smooth.smooths = true;
  XObject o = NewFilter(smooth);
  Filter *live = owned.back().get();
  ASSERT_EQ(Catch([&] { EvalStackAddFilter(RenderStack("shadeStack"), XObjectAddRef(o)); }), 0);
  FixtureMesh f = BinnedCube();
  MeshBin *bin = MeshBinFromPol(item, f.polygons[0]);
  ASSERT_NE(bin, nullptr);
  PortRecorder port("mbinPort");
  struct Case {
    bool raise;
    double before, other, after; // stored before; what the other thread, then this one after, find
  } cases[] = {{false, 0.0, 0.25, 0.5}, {true, 0.5, 0.75, 1.0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.raise ? "unwound" : "closed");
    live->smoothValue = c.other;
    MeshSmoothingInvalidate(scene);
    port.Clear();
    const KxResult code = Catch([&] {
      MeshSmoothingSuspendArmed();
      MeshSmoothingSuspendArmed(); // nested: both end with the frame
      EXPECT_EQ(MeshBinSmoothing(bin, 1)[0], c.before);
      EXPECT_TRUE(port.events.empty());
      std::pair<MeshBin *, double> seen(bin, -1.0);
      MTThread other = MTThreadCreate(SmoothOnAThread, nullptr, 0);
      MTThreadSetArgs(other, 1, &seen);
      MTThreadRun(other);
      MTThreadWait(other);
      MTThreadDestroy(other);
      EXPECT_EQ(seen.second, c.other);
      live->smoothValue = c.after;
      MeshSmoothingInvalidate(scene);
      EXPECT_EQ(MeshBinSmoothing(bin, 1)[0], c.other) << "still suspended here";
      if (c.raise)
        CkptRecover(KXe_FAILED);
    });
    EXPECT_EQ(code, c.raise ? KXe_FAILED : 0);
    EXPECT_EQ(MeshBinSmoothing(bin, 1)[0], c.after);
  }
}

// The edit action's changes of a layer's "enable" or "opacity" make the
// bins re-evaluate their smoothing (the filter's new value shows); another
// channel, or a "clipboard" layer, leaves the stored values.
TEST_F(MeshBins, EditActionChangesOfALayerReSmoothTheBins) {
  Filter smooth;
  smooth.smooths = true;
  smooth.smoothValue = 0.25;
  XObject o = NewFilter(smooth);
  ASSERT_EQ(Catch([&] { EvalStackAddFilter(RenderStack("shadeStack"), XObjectAddRef(o)); }), 0);
  CineItem *layer = Make(CineLookupType("constant"), render), *clip = Make(CineLookupType("constant"), render);
  ASSERT_EQ(InBlock([&] { CineItemSetTag(clip, 0x4C4F434Bu, "clipboard"); }), 0);
  FixtureMesh f = BinnedCube();
  MeshBin *bin = MeshBinFromPol(item, f.polygons[0]);
  ASSERT_NE(bin, nullptr);
  ASSERT_EQ(MeshBinSmoothing(bin, 1)[0], 0.25);
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  const struct {
    CineItem *changed;
    int32_t channel;
    double filterValue, seen;  // the filter's value, the bin's after the change
  } rows[] = {{layer, TLAYER_CHAN_BLEND, 0.5, 0.25},
              {layer, TLAYER_CHAN_OPACITY, 0.5, 0.5},
              {clip, TLAYER_CHAN_OPACITY, 0.75, 0.5},
              {layer, TLAYER_CHAN_ENABLE, 0.75, 0.75}};
  for (const auto &r : rows) {
    owned[0]->smoothValue = r.filterValue;
    ASSERT_EQ(InBlock([&] { CineActionSetValue(edit, r.changed, r.channel, 0.5, 0.0, 0); }), 0);
    EXPECT_EQ(MeshBinSmoothing(bin, 1)[0], r.seen) << r.channel;
  }
}

// The item's self shader applies to every bin of the item wherever it
// sits in the tree, and only to that item's bins; a new link to a default
// shader makes every cache fetch its self shader again.
TEST_F(MeshBins, TheSelfShaderAppliesToEveryBinOfItsItem) {
  UseTree({{kMatr, "red", {}}});
  CineItem *plain = Make(LayerType(0), groups[0]);
  FixtureMesh f = BinnedCube();
  CineItem *first = item;
  item = Make(meshItemType);
  FixtureMesh g = BinnedCube();
  CineItem *second = item;
  MeshBin *other = MeshBinFromPol(first, f.polygons[1]);
  MeshBin *secondOther = MeshBinFromPol(second, g.polygons[1]);
  ASSERT_TRUE(other && secondOther && other != secondOther);
  CineItem *self = nullptr, *secondSelf = nullptr;
  ASSERT_EQ(InBlock([&] { self = ItemGetSelfShader(first, 1); }), 0);
  ASSERT_NE(self, nullptr);
  CineItemSetParent(self, groups[0], -1);  // inside the group that does not apply to these bins
  const struct {
    MeshBin *bin;
    CineItem *layer;
    int32_t want;
  } before[] = {{other, plain, 0}, {other, self, 1}, {secondOther, self, 0}};
  for (const auto &r : before)
    EXPECT_EQ(MeshBinLayerApplies(r.bin, nullptr, r.layer), r.want);
  ASSERT_EQ(InBlock([&] { secondSelf = ItemGetSelfShader(second, 1); }), 0);
  ASSERT_NE(secondSelf, nullptr);
  CineItemSetParent(secondSelf, groups[0], -1);
  EXPECT_EQ(MeshBinLayerApplies(secondOther, nullptr, secondSelf), 1);
  EXPECT_EQ(MeshBinLayerApplies(secondOther, nullptr, self), 0);
}

// The material of a polygon or a bin: the last material among the layers
// its bins run, else their first group; a mesh instance answers for its
// source's bins.  A layer's bins are those it applies to.
TEST_F(MeshBins, MaterialsOfPolygonsAndBinsComeFromTheLayersTheyRun) {
  CineItem *rootMaterial = Make(MaterialItemType(), render);
  UseTree({{kMatr, "red", {}}, {kMatr, "blue", {}}});
  CineItem *groupMaterial = Make(MaterialItemType(), groups[0]);
  CineItem *bare = Make(LayerType(0), groups[1]);
  FixtureMesh f = BinnedCube();  // faces 0 red, 1 blue, 2 green
  MeshBin *red = MeshBinFromPol(item, f.polygons[0]), *blue = MeshBinFromPol(item, f.polygons[1]);
  MeshBin *other = MeshBinFromPol(item, f.polygons[2]);
  ASSERT_TRUE(red && other && blue && red != other && blue != other);
  const int32_t instType = CineTypeName(7) ? 7 : DefineType("tt.meshInst", 7);
  Settle();
  CineItem *instance = Make(instType);
  ASSERT_EQ(InBlock([&] {
              CinemaGraph *g = CinemaGraphLookup(scene, "meshInst");
              HyGraphAddLink(CinemaGraphHyGraph(g ? g : CinemaGraphCreate(scene, "meshInst", CINE_GRAPH_ITEMS)), item,
                             instance);
            }),
            0);
  ASSERT_EQ(IInstGetSource(instance), item);
  const struct {
    const char *what;
    Polygon *polygon;
    MeshBin *bin;
    CineItem *want;
  } rows[] = {{"the group's material follows the root's", f.polygons[0], red, groupMaterial},
              {"no group applies", f.polygons[2], other, rootMaterial},
              {"a group without material: the root's", f.polygons[1], blue, rootMaterial}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(MaterialPolLookup(item, r.polygon), r.want);
    EXPECT_EQ(MaterialPolLookup(instance, r.polygon), r.want);
    EXPECT_EQ(MaterialMeshBinLookup(item, r.bin), r.want);
  }
  ASSERT_EQ(InBlock([&] { CineItemDestroy(rootMaterial); }), 0);
  EXPECT_EQ(MaterialMeshBinLookup(item, blue), groups[1]) << "no material: the first group";
  EXPECT_EQ(MaterialPolLookup(item, f.polygons[2]), nullptr);
  Ord list;
  OrdInit(&list);
  EXPECT_EQ(TLayerBins(bare, &list), 1);
  EXPECT_EQ(OrdAt(&list, 0), blue);
  OrdFree(&list);
  CineItem *unused = Make(LayerType(0));
  EXPECT_EQ(TLayerBins(unused, &list), 0) << "a layer outside the tree applies to no bin";
  OrdFree(&list);
}

// Per-bin facts: the walk of the red bin runs the group's layers after the
// root's, so its material is the group's layer (the group itself while it
// is locked); the other bin's is the root's layer; a fur layer inside the group makes only the red bin furry,
// and rigging the group's layer drives only the red bin nodally.
TEST_F(MeshBins, FactsFollowTheLayersABinRuns) {
  CineItem *rootMaterial = Make(LayerType(0x1000), render);
  UseTree({{kMatr, "red", {}}});
  CineItem *groupMaterial = Make(LayerType(0x1000), groups[0]);
  CineItem *fur = Make(LayerType(0x100000), groups[0]);
  FixtureMesh f = BinnedCube();
  MeshBin *red = MeshBinFromPol(item, f.polygons[0]);
  MeshBin *other = MeshBinFromPol(item, f.polygons[1]);
  ASSERT_TRUE(red && other && red != other);
  EXPECT_EQ(MeshBinGetMatr(red, 1, nullptr), groupMaterial);
  EXPECT_EQ(MeshBinGetMatr(other, 1, nullptr), rootMaterial);
  // A locked group among the bin's masks is its material, unwalked.
  ASSERT_EQ(InBlock([&] { CineItemSetTag(groups[0], 0x4C4F434Bu, "locked"); }), 0);
  EXPECT_EQ(MeshBinGetMatr(red, 1, nullptr), groups[0]);
  EXPECT_EQ(MeshBinGetMatr(other, 1, nullptr), rootMaterial);
  ASSERT_EQ(InBlock([&] { CineItemSetTag(groups[0], 0x4C4F434Bu, "clipboard"); }), 0);
  EXPECT_EQ(MeshBinGetMatr(red, 1, nullptr), groups[0]) << "any lock text locks a group";
  ASSERT_EQ(InBlock([&] { CineItemSetTag(groups[0], 0x4C4F434Bu, nullptr); }), 0);
  EXPECT_EQ(MeshBinGetMatr(red, 1, nullptr), groupMaterial);
  const struct {
    CineItem *layer;
    MeshBin *bin;
    int want;
  } rows[] = {{groupMaterial, red, 1}, {groupMaterial, other, 0}, {rootMaterial, red, 1},
              {rootMaterial, other, 1}, {fur, other, 0}};
  for (const auto &r : rows) {
    EXPECT_EQ(TextureLayerTestBinItem(r.layer, r.bin, item), r.want);
    EXPECT_EQ(MeshBinTestItem(r.bin, nullptr, r.layer), r.want);
  }
  EXPECT_EQ(ShadersHaveSharedBin(rootMaterial, groupMaterial), 1);
  EXPECT_EQ(ShadersHaveSharedBin(groupMaterial, groupMaterial), 1);
  EXPECT_EQ(MeshBinIsFurry(red, 0), 0);  // undetermined, not computed
  EXPECT_EQ(MeshBinIsFurry(red, 1), 1);
  EXPECT_EQ(MeshBinIsFurry(other, 1), 0);
  // A layer that the nodal graph rigs drives the bins whose walk meets it.
  EXPECT_EQ(MeshBinIsNodallyDriven(red, item), 0);
  ASSERT_EQ(InBlock([&] { HyGraphAddLink(TextureLayerHyGraph(scene), fur, groupMaterial); }), 0);
  ASSERT_EQ(TLayerIsRigged(groupMaterial), 1);
  EXPECT_EQ(MeshBinIsNodallyDriven(red, item), 1);
  EXPECT_EQ(MeshBinIsNodallyDriven(other, item), 0);
  // Nodal offsets: one record per (key, subkey), gone with its subkey.
  MeshBinNodalOffsets *a = nullptr, *b = nullptr;
  ASSERT_EQ(Catch([&] {
              a = MeshBinGetNodalOffsets(red, fur, (void *)1);
              b = MeshBinGetNodalOffsets(red, fur, (void *)2);
            }),
            0);
  ASSERT_TRUE(a && b && a != b);
  EXPECT_EQ(MeshBinGetNodalOffsets(red, fur, (void *)1), a);
  a->capacity = 4;
  a->offsets = (int32_t *)StdAlloc(sizeof(int32_t) * 4);
  PortNotify(GlobalPortAcquire("nshadePort", nullptr, nullptr, nullptr), nullptr, 1, 1);
  MeshBinNodalOffsets *again = nullptr;
  ASSERT_EQ(Catch([&] { again = MeshBinGetNodalOffsets(red, fur, (void *)1); }), 0);
  EXPECT_EQ(again->offsets, nullptr);  // a new record (AddressSanitizer sees the old one freed)
}

// Acceptance: the recorded "mbinPort" listener sees no update flags at a
// bin's first validation; a root layer's change invalidates both bins and
// the next validation announces SHADING for each; a group's opacity
// change reaches only the bin under that group; with the update filter
// 0x100 a change is recorded but not announced.
TEST_F(MeshBins, StateValidationAnnouncesWhatChanged) {
  CineItem *root = Make(CineLookupType("constant"), render);
  SetEffect(root, "diffAmount");
  UseTree({{kMatr, "red", {}}});
  CineItem *inner = Make(CineLookupType("constant"), groups[0]);
  SetEffect(inner, "diffAmount");
  SetEffect(groups[0], "diffAmount");
  FixtureMesh f = BinnedCube();
  MeshBin *red = MeshBinFromPol(item, f.polygons[0]);
  MeshBin *other = MeshBinFromPol(item, f.polygons[1]);
  ASSERT_TRUE(red && other && red != other);
  PortRecorder port("mbinPort");
  auto validate = [&] {
    MeshBinPreviewStateValidate(item, red);
    MeshBinPreviewStateValidate(item, other);
  };
  auto set = [&](CineItem *layer, int32_t channel, double value) {
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    ASSERT_EQ(InBlock([&] { CineActionSetValue(setup, layer, channel, value, 0.0, 0); }), 0);
    ShadeCineEval(scene);  // the tracker hears the change
  };
  auto flags = [&](MeshBin *bin) {
    uint32_t all = 0;
    for (uint32_t code : port.CodesFor(bin))
      if (code >= 0x100)
        all |= code;
    return all;
  };
  validate();
  EXPECT_EQ(flags(red), 0u);
  EXPECT_EQ(flags(other), 0u);

  port.Clear();
  set(root, TLAYER_CHAN_OPACITY, 0.5);
  validate();
  EXPECT_EQ(flags(red), MBINe_UPDATE_SHADING);
  EXPECT_EQ(flags(other), MBINe_UPDATE_SHADING);

  port.Clear();
  set(groups[0], TLAYER_CHAN_OPACITY, 0.25);
  validate();
  EXPECT_EQ(flags(red), MBINe_UPDATE_SHADING);
  EXPECT_EQ(flags(other), 0u);

  port.Clear();
  MeshBinSetUpdateFilter(MBINe_UPDATE_SHADING);
  set(root, TLAYER_CHAN_OPACITY, 0.75);
  validate();
  MeshBinSetUpdateFilter(0);
  EXPECT_EQ(flags(red), 0u);
  EXPECT_EQ(flags(other), 0u);
  std::vector<uint32_t> layer = port.CodesFor(other);
  EXPECT_NE(std::find(layer.begin(), layer.end(), (uint32_t)MBINe_LAYER), layer.end());
  // Recorded meanwhile: validating again finds nothing new.
  port.Clear();
  MeshBinningInvalidate(nullptr);  // ignored: no scene
  validate();
  EXPECT_TRUE(port.events.empty());
}

// A group's "ptag" re-bins the scene (the next pass counts from 0 again); a
// plain layer's channel of the same index does not (the counts add up).
// A shader item of the nodes folder whose channel feeds a layer through
// "chanLinks": changing it changes that layer, so only the bins the layer
// applies to hear MBINe_LAYER.
TEST_F(MeshBins, ANodeItemsChangeReachesTheLayersItFeeds) {
  UseTree({{kMatr, "red", {}}});
  CineItem *inner = Make(CineLookupType("constant"), groups[0]);
  int32_t shaderType = CineLookupType("shader");
  ASSERT_EQ(shaderType, 34);
  CineItem *nodes = ShaderGetNodesFolder(scene);  // one of the render item's standard folders
  ASSERT_NE(nodes, nullptr);
  CineItem *node = Make(shaderType, nodes);
  if (CineChannelCount(node) == 0) {
    ASSERT_EQ(InBlock([&] { CineItemAddChannel(node, CINE_CHANNEL("value", 0, "float"), CINE_CHANNEL_END); }), 0);
  }
  ASSERT_EQ(InBlock([&] {
              CinemaGraph *g = CinemaGraphLookup(scene, "chanLinks");
              HyGraph *links = CinemaGraphHyGraph(g ? g : CinemaGraphCreate(scene, "chanLinks", CINE_GRAPH_CHANNELS));
              CineChanKey from = {node, 0, 0}, to = {inner, TLAYER_CHAN_OPACITY, 0};
              HyGraphAddLink(links, &from, &to);
            }),
            0);
  FixtureMesh f = BinnedCube();
  MeshBin *red = MeshBinFromPol(item, f.polygons[0]);
  MeshBin *other = MeshBinFromPol(item, f.polygons[1]);
  ASSERT_TRUE(red && other && red != other);
  MeshBinPreviewStateValidate(item, red);
  MeshBinPreviewStateValidate(item, other);
  PortRecorder port("mbinPort");
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  ASSERT_EQ(InBlock([&] { CineActionSetValue(setup, node, 0, 0.5, 0.0, 0); }), 0);
  ShadeCineEval(scene);  // the tracker hears the change
  EXPECT_EQ(port.CodesFor(red), (std::vector<uint32_t>{MBINe_LAYER}));
  EXPECT_EQ(port.CodesFor(other), (std::vector<uint32_t>{}));
}

TEST_F(MeshBins, AGroupsMaskChannelsReBinTheScene) {
  UseTree({{kMatr, "red", {}}});
  CineItem *plain = Make(CineLookupType("constant"), render);
  FixtureMesh f = BinnedCube();
  MeshBin *red = MeshBinFromPol(item, f.polygons[0]);
  ASSERT_EQ(MeshBinNumPol(red), 2);
  const struct {
    CineItem *layer;
    int32_t count;  // red polygons after the next pass
  } rows[] = {{plain, 4}, {groups[0], 2}};
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  for (const auto &r : rows) {
    ASSERT_EQ(InBlock([&] { CineActionSetValue(setup, r.layer, TGROUP_CHAN_PTAG, 1.0, 0.0, 0); }), 0);
    MeshChangeEvent(f.mesh, MESH_CHG_BINNING);  // a pass, as a re-bin would ask for
    Bin(f.mesh);
    EXPECT_EQ(MeshBinNumPol(red), r.count);
  }
}

// Item events: a layer locked as "clipboard" is ignored (an added group
// re-bins the scene otherwise: the next pass counts from 0 again).
TEST_F(MeshBins, ItemEventsOfClipboardLayersAreIgnored) {
  UseTree({{kMatr, "red", {}}});
  FixtureMesh f = BinnedCube();
  MeshBin *red = MeshBinFromPol(item, f.polygons[0]);
  ASSERT_EQ(MeshBinNumPol(red), 2);
  const struct {
    const char *lock;
    int32_t count;  // red polygons after the next pass
  } rows[] = {{"clipboard", 4}, {"user", 2}};
  for (const auto &r : rows) {
    ASSERT_EQ(InBlock([&] { CineItemSetTag(groups[0], 0x4C4F434Bu, r.lock); }), 0);
    ASSERT_STREQ(CineItemGetTag(groups[0], 0x4C4F434Bu), r.lock);
    ASSERT_EQ(InBlock([&] { Cinema_OutEvent(scene, CINE_EV_ITEM_ADDED, groups[0]); }), 0);
    EXPECT_EQ(Pass(f.mesh, red), r.count) << r.lock;
  }
}

// A mask-type item whose mask group changes its children re-bins the
// scene; one that no group masks does not.
TEST_F(MeshBins, AMaskedItemsChildrenChangingReBinsTheScene) {
  UseTree({{kMatr, "red", {}}});
  int32_t maskType = MaskItemType();
  CineItem *masked = Make(maskType), *plain = Make(maskType);
  ASSERT_EQ(InBlock([&] { MaskSetObject(groups[0], masked); }), 0);
  ASSERT_EQ(ObjectToMask(masked), groups[0]);
  FixtureMesh f = BinnedCube();
  MeshBin *red = MeshBinFromPol(item, f.polygons[0]);
  ASSERT_EQ(MeshBinNumPol(red), 2);
  const struct {
    CineItem *changed;
    int32_t count;  // red polygons after the next pass
  } rows[] = {{plain, 4}, {masked, 2}};
  for (const auto &r : rows) {
    ASSERT_EQ(InBlock([&] { Cinema_OutEvent(scene, CINE_EV_ITEM_CHILDREN, r.changed); }), 0);
    EXPECT_EQ(Pass(f.mesh, red), r.count);
  }
}

// A mask link from a group to a mask-type item gives every bin of the group
// that item as a mask item (once), and the link going takes it away again;
// either change re-bins the scene.  A link to an item of another type does
// neither.  The mask names the binned item, so its bins hold that item.
TEST_F(MeshBins, MaskLinksAddAndRemoveABinsMaskItems) {
  UseTree({{kMatr, "red", {}}});
  owned[0]->maskItem = item;
  CineItem *locator = Make(MaskItemType()), *plain = Make(DefineType("tt.plainItem"));
  CineTypeAddTag(meshItemType, "isMaskItem", ".");
  FixtureMesh f = BinnedCube();
  MeshBin *red = MeshBinFromPol(item, f.polygons[0]), *other = MeshBinFromPol(item, f.polygons[2]);
  ASSERT_NE(red, other);
  ASSERT_EQ(MeshBinNumObject(red), 1);
  const struct {
    CineItem *object;    // the group's new mask link (null: none)
    int32_t redItems;    // the red bin's mask items after the link change
    int32_t count;       // red polygons after the next pass
  } rows[] = {{plain, 1, 4}, {locator, 2, 2}, {item, 1, 2}, {nullptr, 0, 2}};
  for (const auto &r : rows) {
    ASSERT_EQ(InBlock([&] { MaskSetObject(groups[0], r.object); }), 0);
    EXPECT_EQ(MeshBinNumObject(red), r.redItems);
    EXPECT_EQ(MeshBinNumObject(other), 0);
    EXPECT_EQ(Pass(f.mesh, red), r.count);
  }
  // The mask group is an instance of another group: a link from that group
  // reaches the bins its instance applies to.
  CineItem *source = Make(CineLookupType("mask"), render);
  ASSERT_EQ(InBlock([&] { CineItemSetSource(groups[0], source); }), 0);
  ASSERT_EQ(CineItemInstanceCount(source), 1);
  EXPECT_EQ(Pass(f.mesh, red), 2);
  ASSERT_EQ(MeshBinNumObject(red), 1);  // the item the filter's mask names
  ASSERT_EQ(InBlock([&] { MaskSetObject(source, locator); }), 0);
  EXPECT_EQ(MeshBinNumObject(red), 2);
  EXPECT_EQ(MeshBinNumObject(other), 0);
}

// The layers under the scene item for a mask object (groups masking
// another object skipped whole), and the materials of a mask item: the
// layers its bins run below the render item, those layers, the scene item,
// then what their links reach.
TEST_F(MeshBins, MaterialsOfAMaskItemComeFromItsBinsAndTheSceneItem) {
  CineTypeAddTag(meshItemType, "isMaskItem", ".");
  UseTree({{kMatr, "red", {}}});
  CineItem *rootLayer = Make(CineLookupType("constant"), render);
  CineItem *inner = Make(CineLookupType("constant"), groups[0]);
  int32_t sceneType = CineLookupType("scene") > 0 ? CineLookupType("scene") : DefineType("scene", 48);
  ASSERT_EQ(sceneType, 48);
  CineItem *top = CineItemByIndex(scene, 48, 0) ? CineItemByIndex(scene, 48, 0) : Make(48);
  CineItem *s1 = Make(CineLookupType("constant"), top), *gA = Make(CineLookupType("mask"), top);
  CineItem *s2 = Make(CineLookupType("constant"), gA), *gB = Make(CineLookupType("mask"), top);
  CineItem *s3 = Make(CineLookupType("constant"), gB), *loc = Make(CineLookupType("txtrLocator"));
  CineItem *other = Make(MaskItemType());
  ASSERT_EQ(InBlock([&] {
              MaskSetObject(gA, item);
              MaskSetObject(gB, other);
            }),
            0);
  LinkLoc(s2, loc);
  FixtureMesh f = BinnedCube();
  std::vector<CineItem *> seen;
  auto visit = [](void *data, CineItem *layer) {
    static_cast<std::vector<CineItem *> *>(data)->push_back(layer);
    return 0;
  };
  EXPECT_EQ(FXEnumerateShaders(item, visit, &seen), 3);
  EXPECT_EQ(seen, (std::vector<CineItem *>{s1, gA, s2}));
  seen.clear();
  EXPECT_EQ(FXEnumerateShaders(nullptr, visit, &seen), 5);
  EXPECT_EQ(seen, (std::vector<CineItem *>{s1, gA, s2, gB, s3}));

  Ord items = {nullptr, 0, 0}, out = {nullptr, 0, 0};
  OrdAppend(&items, render);  // not a mask type: ignored
  OrdAppend(&items, item);
  EXPECT_EQ(MeshBinCollectMaterials(&items, &out), 1);
  // The layers that take a texture locator came with one of their own: those
  // are collected too, and set aside here.
  std::vector<CineItem *> got;
  int32_t ownLocators = 0;
  for (uint32_t i = 0; i < out.count; i++) {
    CineItem *g = (CineItem *)out.elements[i];
    if (g != loc && CineItemType(g) == CineLookupType("txtrLocator"))
      ownLocators++;
    else
      got.push_back(g);
  }
  EXPECT_EQ(got, (std::vector<CineItem *>{inner, s1, gA, s2, top, item, loc})) << "the root layer sits under render";
  EXPECT_EQ(ownLocators, 3);
  (void)rootLayer;
  OrdFree(&out);
  OrdFree(&items);
  OrdAppend(&items, render);
  EXPECT_EQ(MeshBinCollectMaterials(&items, &out), 0);
  OrdFree(&items);
}

// A render item made here gets the five standard root folders (found again,
// not made twice, for a second one); removing one of two render items keeps
// them, removing the only one destroys them.
TEST_F(MeshBins, RenderItemsGetTheStandardRootFolders) {
  auto folders = [&] { return CineItemCount(scene, TLayerFolderIType()); };
  for (int32_t type : {57, 5, 10, 34, 0})
    EXPECT_NE(ShaderGetRootFolder(render, type, 0), nullptr) << type;
  EXPECT_EQ(folders(), 5);
  CineItem *second = Make(9);
  EXPECT_EQ(folders(), 5);
  ASSERT_EQ(InBlock([&] { CineItemDestroy(second); }), 0);
  EXPECT_EQ(folders(), 5);
  ASSERT_EQ(InBlock([&] { CineItemDestroy(render); }), 0);
  render = nullptr;
  EXPECT_EQ(folders(), 0);
}

// A light or an environment made in the scene goes under the render item's
// root folder of its kind; an item of another kind gets no shader parent.
TEST_F(MeshBins, LightsAndEnvironmentsGoUnderTheirKindsFolder) {
  const struct {
    const char *name;
    int32_t code;
  } rows[] = {{"tt.light", 5}, {"tt.environment", 10}};
  for (const auto &r : rows) {
    // The locators' start (from the texture locators') may have defined the kind already.
    int32_t type = CineTypeName(r.code) ? r.code : DefineType(r.name, r.code);
    Settle();
    CineItem *made = Make(type);
    ASSERT_NE(made, nullptr) << r.name;
    CineItem *folder = ShaderGetRootFolder(render, r.code, 0);
    ASSERT_NE(folder, nullptr) << r.name;
    EXPECT_EQ(CineShaderParent(made), folder) << r.name;
  }
  EXPECT_EQ(CineShaderParent(Make(meshItemType)), nullptr);
}

// A reference item bins as the first scene reference's item that stands
// for the same item; other items are their own binning context.
TEST_F(MeshBins, AReferenceItemBinsAsItsPrimaryReference) {
  Cinema *sub = nullptr;
  CineItem *shared = nullptr, *viaFirst = nullptr, *viaSecond = nullptr;
  ASSERT_EQ(InBlock([&] {
              sub = CinemaCreate(0);
              shared = CineItemCreate(sub, meshItemType);
              CineXRef *first = CineXRefCreate(scene, sub, nullptr);
              CineXRef *second = CineXRefCreate(scene, sub, nullptr);
              viaFirst = CineItemCreateReference(first, shared);
              viaSecond = CineItemCreateReference(second, shared);
            }),
            0);
  ASSERT_TRUE(viaFirst && viaSecond && viaFirst != viaSecond);
  ASSERT_EQ(CineItemReference(viaSecond), shared);
  const struct {
    CineItem *item, *context;
  } rows[] = {{viaSecond, viaFirst}, {viaFirst, viaFirst}, {item, item}, {nullptr, nullptr}};
  for (const auto &r : rows) {
    MeshBinSetContext(r.item);
    EXPECT_EQ(MeshBinContext(), r.context);
  }
  // A mask item admits a reference item whose primary reference it is.
  const struct {
    CineItem *mask, *item;
    int32_t admits;
  } masks[] = {{viaFirst, viaSecond, 1}, {viaSecond, viaFirst, 0}, {viaFirst, viaFirst, 1}, {shared, viaSecond, 0}};
  for (const auto &m : masks)
    EXPECT_EQ(ShadeMaskTestObject(m.mask, m.item), m.admits);
  // A bin of a reference item lists what each scene reference makes of the referenced item.
  MeshBin *bin = MeshBinLookup(viaSecond, nullptr);
  ASSERT_NE(bin, nullptr);
  std::vector<CineItem *> refs;
  auto collect = [](void *data, CineItem *ref) {
    static_cast<std::vector<CineItem *> *>(data)->push_back(ref);
    return 7;
  };
  EXPECT_EQ(MeshBinEnumerateRefItems(bin, collect, &refs), 7);
  EXPECT_EQ(refs, (std::vector<CineItem *>{viaFirst, viaSecond}));
  MeshBinRemoveCache(viaSecond);
}

int32_t CountBin(void *data, MeshBin *) {
  ++*static_cast<int *>(data);
  return 1;
}

// A destroyed render item is no cache's root any more: with no render item
// left the item's cache takes part in no enumeration.
TEST_F(MeshBins, ARemovedRenderItemStopsBeingARoot) {
  FixtureMesh f = BinnedCube();
  int before = 0, after = 0;
  MeshBinEnumerateItem(scene, item, CountBin, &before, 0);
  ASSERT_EQ(before, 1);
  ASSERT_EQ(InBlock([&] { CineItemDestroy(render); }), 0);
  render = nullptr;
  MeshBinEnumerateItem(scene, item, CountBin, &after, 0);
  EXPECT_EQ(after, 0);
}

// Acceptance: four workers bin meshes of their own items, first through
// the octree's driver and then through the bin functions, each in its own
// thread's binning context, while the main thread walks the bins' layers
// and drops the layer tables (ThreadSanitizer watches this program).
TEST_F(MeshBins, WorkersBinWhileTheMainThreadWalksLayers) {
  UseTree({{kMatr, "red", {}}, {kPart, "sides", {}}});
  Make(LayerType(0), render);  // a layer every bin runs
  constexpr int kPasses = 20;
  struct Worker {
    CineItem *item;
    FixtureMesh f;
    std::map<std::vector<int>, int> first;
  };
  std::vector<Worker> workers(4);
  std::vector<MeshBin *> bins;
  for (Worker &w : workers) {
    w.item = item = Make(meshItemType);
    w.f = LoadFixture("cube");
    Keep(w.f.mesh);
    Bin(w.f.mesh);  // validates the cache on this thread
    w.first = Partition(w.f.mesh);
    Ord *list = MeshBinListItem(w.f.mesh, w.item, 0);
    bins.insert(bins.end(), (MeshBin **)list->elements, (MeshBin **)list->elements + list->count);
    MeshChangeEvent(w.f.mesh, MESH_CHG_BINNING);  // the worker's octree validation bins again
  }
  std::vector<std::thread> threads;
  for (Worker &w : workers)
    threads.push_back(EngineThread([&w] {
      MeshOTValidateItem(w.f.mesh, w.item);
      EXPECT_EQ(MeshBinContext(), nullptr);  // restored
      MeshBinSetContext(w.item);
      for (int pass = 2; pass < kPasses; pass++) {
        MeshBinCache *cache = MeshBinBegin(w.f.mesh);
        for (Polygon *p : w.f.polygons)
          MeshBinOfPolygon(cache, p);
        MeshBinEnd(cache);
      }
      MeshBinSetContext(nullptr);
    }));
  int visited = 0;
  for (int round = 0; round < 200; round++) {
    for (MeshBin *bin : bins)
      MeshBinEnumerateLayers(
          bin, nullptr,
          [](void *data, CineItem *) -> int32_t {
            ++*static_cast<int *>(data);
            return 0;
          },
          &visited);
    MeshBinDropLayerTables();
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_GT(visited, 0);
  for (Worker &w : workers) {
    std::map<std::vector<int>, int> now = Partition(w.f.mesh);
    ASSERT_EQ(now.size(), w.first.size());
    for (auto &kv : now)
      EXPECT_EQ(kv.second, kPasses * w.first[kv.first]);
  }
}


// ---- Scene surfaces: a test "surfaceItem" type ---------------------------
// A surface item's surface lists the bins and tags of its row in the
// world; a null bin stands for one that cannot give the interface.
struct SurfaceRow {
  bool fails = false;
  std::vector<MeshBin *> bins;
  std::vector<const char *> tags;
};
struct SurfaceWorld {
  std::map<CineItem *, SurfaceRow> rows;
  std::vector<CineItem *> contexts;  // the binning context as each surface was asked for
  std::vector<XObject> binObjects;   // handed out by the surfaces, in order
  CineEval *evaluation = nullptr;    // the last "cineeval" handed over
  CineAction *action = nullptr;      // its action and time, or the last action export's
  double time = -1.0;
  int live = 0, made = 0;
};
SurfaceWorld *gWorld = nullptr;

CineItem *PacketItem(XObject self) { return *(CineItem **)((XCOMInstance *)self->instance)->data; }
void SurfaceGone(void *) { gWorld->live--; }
KxResult BinCount(XObject self, int32_t *count) {
  *count = (int32_t)gWorld->rows[PacketItem(self)].bins.size();
  return 0;
}
KxResult BinByIndex(XObject self, int32_t index, XObject *bin) {
  MeshBin *b = gWorld->rows[PacketItem(self)].bins[index];
  if (!b)
    return (KxResult)0x80000004u;
  *bin = MeshBinAcquireTags(b);
  gWorld->binObjects.push_back(*bin);
  return 0;
}
KxResult TagCount(XObject self, uint32_t, int32_t *count) {
  *count = (int32_t)gWorld->rows[PacketItem(self)].tags.size();
  return 0;
}
KxResult TagByIndex(XObject self, uint32_t, int32_t index, const char **tag) {
  *tag = gWorld->rows[PacketItem(self)].tags[index];
  return 0;
}
KxResult MakeSurface(XObject self, XObject evaluation, int32_t, XObject *surface) {
  CineItem *item = PacketItem(self);
  gWorld->contexts.push_back(MeshBinContext());
  gWorld->evaluation = nullptr;
  gWorld->action = nullptr;
  Catch([&] { gWorld->evaluation = CineEvalFromExport(evaluation); });  // either kind of object
  Catch([&] { gWorld->action = CineActionExportExtract(evaluation, &gWorld->time); });
  if (gWorld->evaluation) {
    gWorld->action = CineEvalAction(gWorld->evaluation);
    gWorld->time = CineEvalTime(gWorld->evaluation);
  }
  if (gWorld->rows[item].fails)
    return (KxResult)0x80000000u;
  static XCOMMethod ops[10] = {nullptr,           nullptr,           nullptr,
                               nullptr,           nullptr,           nullptr,
                               (XCOMMethod)BinCount, (XCOMMethod)BinByIndex, (XCOMMethod)TagCount,
                               (XCOMMethod)TagByIndex};
  if (!XCOMObjectDefined("tt.surface")) {
    XCOMDefineObject("tt.surface", nullptr);
    XCOMAddInterface("tt.surface", GUIDLookup(MESH_SURFACE_IID_TEXT), ops);
    XCOMSetPacket("tt.surface", sizeof(CineItem *), nullptr, SurfaceGone);
  }
  *surface = XObjectAllocate("tt.surface", &item, GUIDLookup(MESH_SURFACE_IID_TEXT));
  gWorld->live++;
  gWorld->made++;
  return 0;
}
XObject SurfaceItemQuery(CineItem *item, void *, const GUID *iid) {
  static XCOMMethod ops[4] = {nullptr, nullptr, nullptr, (XCOMMethod)MakeSurface};
  if (!XCOMObjectDefined("tt.surfaceItem")) {
    XCOMDefineObject("tt.surfaceItem", nullptr);
    XCOMAddInterface("tt.surfaceItem", GUIDLookup(SURFACEITEM_IID_TEXT), ops);
    XCOMSetPacket("tt.surfaceItem", sizeof(CineItem *), nullptr, nullptr);
  }
  return XObjectAllocate("tt.surfaceItem", &item, iid);
}

class SceneSurfaces : public MeshBins {
 protected:
  void SetUp() override {
    MeshBins::SetUp();
    gWorld = &world;
    DefineType("tt.surfaceBase", 3);
    surfaceType = DefineType("tt.surfaceItem", 0, 3);
    ASSERT_GT(surfaceType, 0);
    ASSERT_EQ(Catch([] {
                CinePackageAddQueryFunc("tt.surfaceItem", SurfaceItemQuery, nullptr,
                                        GUIDLookup(SURFACEITEM_IID_TEXT));
              }),
              0);
  }
  void TearDown() override {
    gWorld = nullptr;
    MeshBins::TearDown();
  }
  SurfaceWorld world;
  int32_t surfaceType = 0;
};

struct TagVisit {
  std::vector<std::pair<CineItem *, std::string>> seen;
  std::set<CineItem *> pass;  // the filter's items (empty: none pass)
};
int32_t PassListed(void *data, CineItem *item) { return ((TagVisit *)data)->pass.count(item) != 0; }
void RecordTag(void *data, CineItem *item, XObject, const char *tag) {
  ((TagVisit *)data)->seen.push_back({item, tag});
}

// Acceptance: the tag scan asks the surface items that pass the filter,
// in enumeration order, for their surfaces with the binning context set
// to each; an item without a surface is skipped, null tags are not
// handed on, every surface is released, and a filter refusing every item
// makes no surface at all.
TEST_F(SceneSurfaces, TagScansVisitTheSurfacesOfPassingItems) {
  CineItem *a = Make(surfaceType), *failing = Make(surfaceType);
  Make(meshItemType);  // offers no surfaces
  CineItem *c = Make(surfaceType);
  world.rows[a].tags = {"x", nullptr, "y"};
  world.rows[failing].fails = true;
  world.rows[c].tags = {"z"};
  using Seen = std::vector<std::pair<CineItem *, std::string>>;
  const struct {
    bool filtered;
    std::set<CineItem *> pass;
    std::vector<CineItem *> asked;
    int made;  // surfaces
    Seen seen;
  } rows[] = {
      {false, {}, {a, failing, c}, 2, {{a, "x"}, {a, "y"}, {c, "z"}}},
      {true, {}, {}, 0, {}},
      {true, {c, failing}, {failing, c}, 1, {{c, "z"}}},
  };
  for (const auto &r : rows) {
    world.contexts.clear();
    world.made = 0;
    TagVisit v;
    v.pass = r.pass;
    EXPECT_EQ(CineScanSurfaceTags(scene, nullptr, kMatr, RecordTag, r.filtered ? PassListed : nullptr, &v),
              0);
    EXPECT_EQ(v.seen, r.seen);
    EXPECT_EQ(world.contexts, r.asked);
    EXPECT_EQ(world.made, r.made);
    EXPECT_EQ(world.live, 0);
    EXPECT_EQ(MeshBinContext(), nullptr);
  }
  // The scan's own evaluation ran on the edit action at time 0.
  EXPECT_NE(world.evaluation, nullptr);
  EXPECT_EQ(world.action, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  EXPECT_EQ(world.time, 0.0);
}

struct Stop {
  int visits = 0;
};
void StopAtFirst(void *data, CineItem *, XObject) {
  ((Stop *)data)->visits++;
  CkptThrow((KxResult)0x80000017u);
}

// A failure inside the visitor ends the scan with its code and releases the surface.
TEST_F(SceneSurfaces, AFailingVisitorEndsTheScan) {
  Make(surfaceType);
  Make(surfaceType);
  Stop stop;
  EXPECT_EQ(CineScanSurfaces(scene, nullptr, StopAtFirst, nullptr, &stop), (int32_t)0x80000017u);
  EXPECT_EQ(stop.visits, 1);
  EXPECT_EQ(world.live, 0);
  EXPECT_EQ(MeshBinContext(), nullptr);
}

struct BinSeen {
  std::vector<XObject> bins;
  std::vector<std::string> matr;  // the tags interface's material, "-" without one
  int tableaus = 0;
};
void RecordBin(void *data, XObject, XObject bin, XObject tags, XObject tableau) {
  BinSeen *s = (BinSeen *)data;
  s->bins.push_back(bin);
  const char *text = nullptr;
  s->matr.push_back(tags && IKXTAGS_CALL(tags, Get)(tags, kMatr, &text) >= 0 && text ? text : "-");
  s->tableaus += tableau != nullptr;
}

// The bin scan skips a bin that cannot give the interface and hands the
// tags interface of each bin only when asked for.
TEST_F(SceneSurfaces, BinScansSkipBinsWithoutTheInterface) {
  UseTree({{kMatr, "red", {}}});
  FixtureMesh f = BinnedCube();
  CineItem *surface = Make(surfaceType);
  MeshBin *red = MeshBinFromPol(item, f.polygons[0]);
  MeshBin *other = MeshBinFromPol(item, f.polygons[1]);
  ASSERT_TRUE(red && other && red != other);
  world.rows[surface].bins = {red, nullptr, other};
  const struct {
    int32_t wantTags;
    std::vector<std::string> matr;
  } rows[] = {{0, {"-", "-"}}, {1, {"red", "-"}}};
  for (const auto &r : rows) {
    world.binObjects.clear();
    BinSeen seen;
    EXPECT_EQ(CineScanSurfaceBins(scene, nullptr, RecordBin, &seen, r.wantTags, 1), 0);
    EXPECT_EQ(seen.bins, world.binObjects);
    EXPECT_EQ(seen.bins.size(), 2u);
    EXPECT_EQ(seen.matr, r.matr);
    EXPECT_EQ(seen.tableaus, 0);  // bin objects offer no tableau surface
  }
}

// One item's surface: for an evaluation (a new one when none is given),
// or for an action at a time only where the type allows reading without one.
TEST_F(SceneSurfaces, OneItemsSurfaceForAnEvaluationOrAnAction) {
  CineItem *a = Make(surfaceType), *failing = Make(surfaceType);
  world.rows[failing].fails = true;
  XObject s = CineItemGetEvalSurface(a, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(world.evaluation, nullptr);
  XObjectRelease(s);
  EXPECT_EQ(CineItemGetEvalSurface(failing, nullptr), nullptr);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  EXPECT_EQ(CineItemGetActionSurface(a, setup, 2.5), nullptr);
  CineTypeAddTag(surfaceType, "allowNonEvalRead", "1");
  s = CineItemGetActionSurface(a, setup, 2.5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(world.action, setup);
  EXPECT_EQ(world.time, 2.5);
  XObjectRelease(s);
  EXPECT_EQ(world.live, 0);
}

// A removed mask-type item that offers "surfaceItem" loses its bin cache;
// a removed item of another type keeps its own.
TEST_F(SceneSurfaces, ARemovedSurfaceItemLosesItsCache) {
  CineTypeAddTag(surfaceType, "isMaskItem", ".");
  CineItem *surface = Make(surfaceType);
  ASSERT_TRUE(CineTypeIsMask(surfaceType));
  FixtureMesh f = LoadFixture("cube");
  Keep(f.mesh);
  const struct {
    CineItem *removed;
    bool kept;
  } rows[] = {{item, true}, {surface, false}};
  for (const auto &r : rows) {
    ASSERT_NE(MeshBinListItem(f.mesh, r.removed, 1), nullptr);
    ASSERT_EQ(InBlock([&] { Cinema_OutEvent(scene, CINE_EV_ITEM_REMOVED, r.removed); }), 0);
    EXPECT_EQ(MeshBinListItem(f.mesh, r.removed, 0) != nullptr, r.kept);
  }
}

}  // namespace
