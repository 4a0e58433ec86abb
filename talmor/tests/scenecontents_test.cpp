// Scene contents lists: a test scene loader lists a file's items into a list
// through CinemaItemNameList, and the list answers its lookups, texts, boxes
// and sub-items as the file says; lookups by ident are exact, by name under
// the language order; every entry, text, box and sub-entry is freed by
// Clear, by the last release and by each failed allocation (LeakSanitizer
// and the heap's live-byte count check the rest).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/bbox.h>
#include <brevik/guid.h>
#include <brevik/plug.h>
#include <parlo/lang.h>
#include <talmor/item.h>
#include <talmor/proxy.h>

#include "faultinject.h"
#include "plugsupport.h"
#include "scenetest.h"
#include "testfiles.h"

namespace {

int32_t StartContents() {
  return StartInOrder({{StartSceneProgram, StopSceneProgram},
                       {ProxyStartup, ProxyShutdown}});
}
void StopContents() {
  ProxyShutdown();
  StopSceneProgram();
}
::testing::Environment *const gEnv = AddStartedEnvironment(StartContents, StopContents, true);

using AddFunc = KxResult (*)(XObject, uint32_t, const char *, const char *);
using BoxFunc = KxResult (*)(XObject, double, double, double, double, double, double);
using CountFunc = int32_t (*)(XObject);
using TextFunc = KxResult (*)(XObject, int32_t, char *, uint32_t);
using ItemBoxFunc = KxResult (*)(XObject, int32_t, BBox *);
using TypeFunc = KxResult (*)(XObject, int32_t, uint32_t *);
using FindFunc = KxResult (*)(XObject, const char *, int32_t *);
using ClearFunc = KxResult (*)(XObject);
using SubCountFunc = int32_t (*)(XObject, int32_t);

KxResult Add(XObject c, uint32_t type, const char *ident, const char *name) {
  return XCOM_METHOD(c, SCENECONTENTS_ADDITEM, AddFunc)(c, type, ident, name);
}
KxResult AddSub(XObject c, uint32_t type, const char *ident, const char *name) {
  return XCOM_METHOD(c, SCENECONTENTS_ADDSUBITEM, AddFunc)(c, type, ident, name);
}
KxResult SetBox(XObject c, const double b[6]) {
  return XCOM_METHOD(c, SCENECONTENTS_SETITEMBOX, BoxFunc)(c, b[0], b[1], b[2], b[3], b[4], b[5]);
}
int32_t Count(XObject c) { return XCOM_METHOD(c, SCENECONTENTS_ITEMCOUNT, CountFunc)(c); }
int32_t SubCount(XObject c, int32_t i) { return XCOM_METHOD(c, SCENECONTENTS_SUBITEMCOUNT, SubCountFunc)(c, i); }
KxResult Find(XObject c, int slot, const char *text, int32_t *out) {
  return XCOM_METHOD(c, slot, FindFunc)(c, text, out);
}
// The entry's text through slot (ident or name), "(none)" on failure.
std::string Text(XObject c, int slot, int32_t index, uint32_t size = 256) {
  char buffer[256];
  memset(buffer, 'x', sizeof buffer);
  KxResult code = XCOM_METHOD(c, slot, TextFunc)(c, index, buffer, size);
  return code < 0 ? "(none)" : std::string(buffer);
}

// The test loader: ".lst" files hold one line per item, "I type ident
// name x0 y0 z0 x1 y1 z1", and per sub-item "S type ident name"; "-" is a
// missing text.  Its loads offer the proxy-loading interface, and a load
// into a contents list fills it.
std::string gFile;
int gLists;

KxResult LstRecognise(XObject, const char *file, XObject loadInfo) {
  size_t n = file ? strlen(file) : 0;
  if (n < 4 || strcmp(file + n - 4, ".lst") != 0)
    return KXe_FAILED;
  gFile = file;
  if (loadInfo)
    XCOM_METHOD(loadInfo, LOADERINFO_SLOT_SETCLASS, LoaderInfoSetClassFunc)(loadInfo, GUIDClass("scene"));
  return 0;
}
KxResult LstNotImpl(XObject) { return KXe_NOTIMPL; }
KxResult LstLoad(XObject, XObject, XObject, XObject object) {
  if (!object)
    return KXe_FAILED;
  std::ifstream in(gFile);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, ident, name;
    uint32_t type = 0;
    words >> kind >> type >> ident >> name;
    const char *i = ident == "-" ? nullptr : ident.c_str(), *n = name == "-" ? nullptr : name.c_str();
    KxResult code = kind == "I" ? Add(object, type, i, n) : AddSub(object, type, i, n);
    double box[6];
    if (code >= 0 && kind == "I" && (words >> box[0] >> box[1] >> box[2] >> box[3] >> box[4] >> box[5]))
      code = SetBox(object, box);
    if (code < 0)
      return code;
  }
  return 0;
}
void LstCleanup(XObject) {}
KxResult LstList(XObject) {
  gLists++;
  return 0;
}
KxResult LstZero(XObject) { return 0; }

XCOMMethod gLoaderMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)LstRecognise,
                               (XCOMMethod)LstNotImpl, (XCOMMethod)LstLoad,
                               (XCOMMethod)LstCleanup, (XCOMMethod)LstNotImpl};
XCOMMethod gOptionsMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)LstList, (XCOMMethod)LstZero,
                                (XCOMMethod)LstZero, (XCOMMethod)LstZero};

class SceneContentsTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    if (!HostLookupServer("loader2", "tListLoader", 0)) {  // once per life of the host
      ASSERT_EQ(Catch([] {
                  AddTestLoader("tlist.loader", gLoaderMethods, {{PROXYOPTIONS_IID_TEXT, gOptionsMethods}},
                                "tListLoader", "scene");
                }),
                0);
    }
  }
};

TEST_F(SceneContentsTest, ALoaderListsAFileAndTheListAnswersAsTheFileSays) {
  ScratchDir dir("scenecontents");
  std::string path = dir.Path("parts.lst");
  WriteWholeFile(path,
                 "I 5 item001 Cube -1 -2 -3 1 2 3\n"
                 "S 9 sub001 Lid\n"
                 "S 9 - -\n"
                 "I 7 item002 cube 0 0 0 4 4 4\n"
                 "I 3 - NoIdent\n"
                 "I 3 item004 -\n"
                 "I 7 Item002 Twin 1 1 1 2 2 2\n");
  XObject list = SceneContentsCreate();
  ASSERT_NE(list, nullptr);
  gLists = 0;
  ASSERT_EQ(CinemaItemNameList(path.c_str(), nullptr, list), 0);
  EXPECT_EQ(gLists, 1) << "the loader was asked to list";
  ASSERT_EQ(Count(list), 5);

  struct Entry {
    uint32_t type;
    const char *ident, *name;
    int32_t subs;
    double box[6];  // all zero: no box
  } want[] = {
      {5, "item001", "Cube", 2, {-1, -2, -3, 1, 2, 3}},
      {7, "item002", "cube", 0, {0, 0, 0, 4, 4, 4}},
      {3, "(none)", "NoIdent", 0, {}},
      {3, "item004", "(none)", 0, {}},
      {7, "Item002", "Twin", 0, {1, 1, 1, 2, 2, 2}},
  };
  for (int32_t i = 0; i < 5; i++) {
    const Entry &w = want[i];
    uint32_t type = 0;
    EXPECT_EQ(XCOM_METHOD(list, SCENECONTENTS_ITEMTYPE, TypeFunc)(list, i, &type), 0);
    EXPECT_EQ(type, w.type) << i;
    EXPECT_EQ(Text(list, SCENECONTENTS_ITEMIDENT, i), w.ident) << i;
    EXPECT_EQ(Text(list, SCENECONTENTS_ITEMNAME, i), w.name) << i;
    EXPECT_EQ(SubCount(list, i), w.subs) << i;
    BBox box;
    bool hasBox = w.box[3] != 0;
    ASSERT_EQ(XCOM_METHOD(list, SCENECONTENTS_ITEMBOX, ItemBoxFunc)(list, i, &box), hasBox ? 0 : KXe_FAILED) << i;
    for (int a = 0; hasBox && a < 3; a++) {
      EXPECT_EQ(box.minimum[a], w.box[a]);
      EXPECT_EQ(box.maximum[a], w.box[3 + a]);
      EXPECT_EQ(box.extent[a], w.box[3 + a] - w.box[a]);
      EXPECT_EQ(box.centre[a], (w.box[3 + a] + w.box[a]) / 2);
    }
  }

  // Lookups: by ident exactly (case counts, entries without ident are
  // skipped); by name under the language order, which in every language
  // here tells case apart too (checked against the comparison itself).
  struct Lookup {
    int slot;
    const char *text;
    int32_t index;  // -1: not found
  } lookups[] = {
      {SCENECONTENTS_FINDBYIDENT, "item002", 1}, {SCENECONTENTS_FINDBYIDENT, "Item002", 4},
      {SCENECONTENTS_FINDBYIDENT, "ITEM002", -1}, {SCENECONTENTS_FINDBYIDENT, "item00", -1},
      {SCENECONTENTS_FINDBYIDENT, "", -1},        {SCENECONTENTS_FINDBYIDENT, nullptr, -1},
      {SCENECONTENTS_FINDBYNAME, "Cube", 0},      {SCENECONTENTS_FINDBYNAME, "cube", 1},
      {SCENECONTENTS_FINDBYNAME, "NoIdent", 2},   {SCENECONTENTS_FINDBYNAME, "Lid", -1},
      {SCENECONTENTS_FINDBYNAME, "", -1},         {SCENECONTENTS_FINDBYNAME, nullptr, -1},
  };
  for (const char *language : {"en", "ja"}) {
    ParloSetLanguage(language);
    ASSERT_STREQ(ParloLanguage(), language);
    for (const Lookup &l : lookups) {
      int32_t index = -7;
      KxResult code = Find(list, l.slot, l.text, &index);
      EXPECT_EQ(code, l.index < 0 ? KXe_NOTFOUND : 0) << language << " " << (l.text ? l.text : "(null)");
      if (l.index >= 0) {
        EXPECT_EQ(index, l.index) << language << " " << l.text;
      }
    }
  }
  ParloSetLanguage("en");

  // Out of range and cut texts.
  EXPECT_EQ(Text(list, SCENECONTENTS_ITEMNAME, 1, 4), "cub") << "cut to size - 1, terminated";
  EXPECT_EQ(Text(list, SCENECONTENTS_ITEMNAME, 1, 1), "");
  EXPECT_EQ(Text(list, SCENECONTENTS_ITEMNAME, 1, 0), "(none)") << "no room for the terminator";
  for (int32_t bad : {-1, 5}) {
    uint32_t type = 0;
    BBox box;
    EXPECT_EQ(Text(list, SCENECONTENTS_ITEMIDENT, bad), "(none)");
    EXPECT_EQ(XCOM_METHOD(list, SCENECONTENTS_ITEMTYPE, TypeFunc)(list, bad, &type), KXe_FAILED);
    EXPECT_EQ(XCOM_METHOD(list, SCENECONTENTS_ITEMBOX, ItemBoxFunc)(list, bad, &box), KXe_FAILED);
    EXPECT_EQ(SubCount(list, bad), (int32_t)KXe_FAILED);
  }

  // Clear empties the list, which stays usable; the last release frees
  // what was added after it.
  EXPECT_EQ(XCOM_METHOD(list, SCENECONTENTS_CLEAR, ClearFunc)(list), 0);
  EXPECT_EQ(Count(list), 0);
  EXPECT_EQ(Find(list, SCENECONTENTS_FINDBYNAME, "Cube", nullptr), KXe_NOTFOUND);
  ASSERT_EQ(CinemaItemNameList(path.c_str(), nullptr, list), 0);
  EXPECT_EQ(Count(list), 5);
  EXPECT_EQ(XObjectRelease(list), 0);
}

TEST_F(SceneContentsTest, AnEmptyListRefusesBoxesAndSubItemsAndAddsNothing) {
  XObject list = SceneContentsCreate();
  ASSERT_NE(list, nullptr);
  const double box[6] = {0, 0, 0, 1, 1, 1};
  EXPECT_EQ(SetBox(list, box), KXe_FAILED);
  EXPECT_EQ(AddSub(list, 1, "a", "b"), KXe_FAILED);
  EXPECT_EQ(Count(list), 0);
  ASSERT_EQ(Add(list, 1, nullptr, nullptr), 0);
  EXPECT_EQ(SubCount(list, 0), 0) << "the refused sub-item went nowhere";
  EXPECT_EQ(SetBox(list, box), 0);
  const double again[6] = {-2, -2, -2, 2, 2, 2};
  EXPECT_EQ(SetBox(list, again), 0) << "a second box replaces the first";
  BBox got;
  ASSERT_EQ(XCOM_METHOD(list, SCENECONTENTS_ITEMBOX, ItemBoxFunc)(list, 0, &got), 0);
  EXPECT_EQ(got.minimum[0], -2);
  EXPECT_EQ(XObjectRelease(list), 0);
}

// A list filled with entries, boxes and nested sub-items, then released:
// every failed allocation comes back as the method's result, adds nothing
// (the count, and the last entry's sub-items when subs >= 0, as before),
// and leaves nothing behind.
bool gMismatch;
void Check(XObject list, KxResult code, int32_t count, int32_t subs) {
  if (code < 0) {
    gMismatch |= Count(list) != count || (subs >= 0 && SubCount(list, count - 1) != subs);
    CkptThrow(code);
  }
}
void FillAndRelease(void *) {
  XObject list = SceneContentsCreate();
  if (!list)
    CkptThrow(KXe_OUTOFMEMORY);
  CkptArm1(1, [](void *p) { XObjectRelease((XObject)p); }, list);
  const double box[6] = {0, 0, 0, 1, 2, 3};
  for (int32_t i = 0; i < 3; i++) {
    Check(list, Add(list, 4, "ident", "a name"), i, -1);
    Check(list, SetBox(list, box), i + 1, 0);
    for (int32_t s = 0; s < 2; s++)
      Check(list, AddSub(list, 4, "sub", s ? nullptr : "sub name"), i + 1, s);
  }
  Check(list, XCOM_METHOD(list, SCENECONTENTS_CLEAR, ClearFunc)(list), 0, 0);
  Check(list, Add(list, 4, "after", "clear"), 0, -1);
  Check(list, AddSub(list, 4, "after", "clear"), 1, 0);
}

TEST_F(SceneContentsTest, FailedAllocationsAddNothingAndLeaveNothing) {
  gMismatch = false;
  EXPECT_GT(SweepAllocationFailures(FillAndRelease, nullptr), 10);
  EXPECT_FALSE(gMismatch) << "a failed call changed the list";
}

}  // namespace
