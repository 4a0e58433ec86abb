// Search paths and locating files: search lists and the stack, every step
// of locating a name (aliases, search folders, redirections learnt from the
// missing-file callback, redirect folders, the skip list and each answer of
// the callback), redirect objects with their cache, portable references
// through aliases and search folders, and resolving stored references.
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/filesearch.h>
#include <brevik/filesvc.h>
#include <brevik/gstring.h>
#include <brevik/syspath.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "afilesupport.h"
#include "faultinject.h"
#include "testfiles.h"
#include "testselect.h"

namespace {

// The user's folders of this process lie in a scratch home (when this file's
// cases run in it).
class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!TestFileRuns(__FILE__))
      return;
    EnsureCkptBlock();
    home_ = new ScratchDir("filesearch-home");
    setenv("HOME", home_->path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home_->Path("config").c_str(), 1);
    setenv("XDG_DATA_HOME", home_->Path("data").c_str(), 1);
    setenv("TMPDIR", home_->path().c_str(), 1);
    GStringPair("appVendor", "SearchVendor");
    GStringPair("appName", "SearchApp");
  }
  void TearDown() override { delete home_; }
  ScratchDir *home_ = nullptr;
};
::testing::Environment *const gHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// The missing-file callback of the tests: answers what the test set and
// counts the questions.
struct Alternate {
  int32_t answer = NFILE_ALT_CANCEL;
  std::string path;
  int calls = 0;
  std::string lastName, lastKind;
  static int32_t Ask(void *client, const char *name, const char *kind, DString *path) {
    Alternate *a = static_cast<Alternate *>(client);
    a->calls++;
    a->lastName = name;
    a->lastKind = kind;
    DStringSet(path, a->path.c_str());
    return a->answer;
  }
};

class FileSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCkptBlock();
    ASSERT_EQ(NFileStartup(), 1);
  }
  void TearDown() override { NFileShutdown(); }

  // Locates name; the found path through found.
  KxResult Locate(const std::string &name, const char *kind, std::string *found = nullptr) {
    char buffer[PATH_MAX];
    strcpy(buffer, "junk");
    KxResult rc = NFileLocate(buffer, name.c_str(), kind);
    if (rc < 0) {
      EXPECT_STREQ(buffer, "") << name;
    }
    if (found)
      *found = buffer;
    return rc;
  }
};

std::vector<std::string> List(FileSearch *list) {
  Ord ord;
  OrdInit(&ord);
  FileSearchGetList(list, &ord);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < ord.count; i++)
    out.push_back((const char *)ord.elements[i]);
  OrdFree(&ord);
  return out;
}

TEST_F(FileSearchTest, SearchListsAndTheStack) {
  ScratchDir a("search-a"), b("search-b");
  WriteWholeFile(b.Path("only-b.txt"), "b");
  mkdir(b.Path("tex").c_str(), 0755);
  FileSearch *list = FileSearchCreate();
  EXPECT_EQ(FileSearchAdd(list, a.path().c_str(), 0), 1);
  EXPECT_EQ(FileSearchAdd(list, b.path().c_str(), 0), 1);
  EXPECT_EQ(FileSearchAdd(list, "/x", 1), 1);  // first
  EXPECT_EQ(List(list), (std::vector<std::string>{"/x", a.path(), b.path()}));
  EXPECT_EQ(FileSearchAdd(list, "/x", 0), 0);  // present: left where it is
  EXPECT_EQ(FileSearchAdd(list, "/x", 2), 0);  // moved last
  EXPECT_EQ(List(list), (std::vector<std::string>{a.path(), b.path(), "/x"}));
  EXPECT_EQ(FileSearchAdd(list, b.path().c_str(), 1), 0);  // moved first
  EXPECT_EQ(List(list), (std::vector<std::string>{b.path(), a.path(), "/x"}));
  FileSearchRemove(list, "/x");
  FileSearchRemove(list, "/X");  // paths compare as the platform's do
  EXPECT_EQ(List(list), (std::vector<std::string>{b.path(), a.path()}));

  TestDS out;
  EXPECT_EQ(FileSearchAbsolute(list, "only-b.txt", &out.ds), 1);
  EXPECT_EQ(out.str(), b.Path("only-b.txt"));
  EXPECT_EQ(FileSearchAbsolute(list, "missing.txt", &out.ds), 0);
  EXPECT_EQ(FileSearchAbsolute(list, b.Path("only-b.txt").c_str(), &out.ds), 0);  // absolute

  FileSearchAdd(list, b.Path("tex").c_str(), 2);
  std::string deep = b.Path("tex/wood.png");
  EXPECT_EQ(FileSearchRelative(list, deep.c_str(), &out.ds, 0), 1);
  EXPECT_EQ(out.str(), "tex/wood.png");  // the first folder that works
  EXPECT_EQ(FileSearchRelative(list, deep.c_str(), &out.ds, 1), 1);
  EXPECT_EQ(out.str(), "wood.png");  // the shortest
  EXPECT_EQ(FileSearchRelative(list, "tex/wood.png", &out.ds, 1), 0);  // relative

  // The stack: the base list takes additions only while nothing is pushed.
  EXPECT_EQ(NFilePathAdd(a.path().c_str(), 0), 1);
  EXPECT_EQ(NFilePathAdd(b.path().c_str(), 0), 1);
  EXPECT_EQ(NFilePathAdd(b.path().c_str(), 1), 0);  // moved first
  EXPECT_EQ(std::string(NFilePathNext(nullptr)), b.path());
  EXPECT_EQ(std::string(NFilePathNext(b.path().c_str())), a.path());
  EXPECT_EQ(NFilePathNext(a.path().c_str()), nullptr);
  EXPECT_EQ(NFilePathNext("/not/listed"), nullptr);
  NFilePathPush(list);
  EXPECT_EQ(NFilePathAdd("/ignored", 0), 0);
  NFilePathRemove(a.path().c_str());
  EXPECT_EQ(std::string(NFilePathNext(nullptr)), b.path());  // the pushed list's
  EXPECT_EQ(NFilePathPop(), list);
  EXPECT_EQ(NFilePathPop(), nullptr);  // the base list stays
  EXPECT_EQ(std::string(NFilePathNext(b.path().c_str())), a.path());
  FileSearchDestroy(list);
}

TEST_F(FileSearchTest, LocatingThroughEveryStep) {
  ScratchDir lib("search-lib"), project("search-proj"), temp("search-temp");
  mkdir(lib.Path("tex").c_str(), 0755);
  for (const char *f : {"tex/wood.png", "tex/stone.png", "tex/metal.png"})
    WriteWholeFile(lib.Path(f), "p");
  WriteWholeFile(project.Path("scene.tex"), "s");
  WriteWholeFile(temp.Path("cached.bin"), "c");
  FileSetSystemPath(SYSPATH_TEMP, temp.path().c_str());
  std::string found;

  // Without a search folder or a callback a relative name is not found.
  EXPECT_EQ(Locate("scene.tex", "image", &found), KXe_NOTFOUND);
  NFilePathAdd(project.path().c_str(), 0);
  EXPECT_EQ(Locate("scene.tex", nullptr, &found), 0);
  EXPECT_EQ(found, project.Path("scene.tex"));
  EXPECT_EQ(Locate("temp:cached.bin", nullptr, &found), 0);  // an alias
  EXPECT_EQ(found, temp.Path("cached.bin"));
  EXPECT_EQ(Locate(lib.Path("tex/wood.png"), nullptr, &found), 0);  // where it points

  // Answer 2: found elsewhere and remembered as a redirection.
  Alternate alt;
  NFileSetAlternate(Alternate::Ask, &alt);
  alt.answer = NFILE_ALT_REMEMBER;
  alt.path = lib.Path("tex/wood.png");
  EXPECT_EQ(Locate("/data/old/tex/wood.png", nullptr, &found), KXe_NOTFOUND);  // no kind: not asked
  EXPECT_EQ(alt.calls, 0);
  EXPECT_EQ(Locate("/data/old/tex/wood.png", "image", &found), NFILE_FOUNDELSEWHERE);
  EXPECT_EQ(alt.calls, 1);
  EXPECT_EQ(alt.lastName, "/data/old/tex/wood.png");
  EXPECT_EQ(alt.lastKind, "image");
  EXPECT_EQ(found, lib.Path("tex/wood.png"));
  // "/data/old/" now stands for lib's folder: no question.
  EXPECT_EQ(Locate("/data/old/tex/stone.png", "image", &found), NFILE_FOUNDELSEWHERE);
  EXPECT_EQ(found, lib.Path("tex/stone.png"));
  EXPECT_EQ(alt.calls, 1);
  // Another name whose file lies in the folder where wood.png turned up.
  EXPECT_EQ(Locate("/elsewhere/metal.png", "image", &found), NFILE_FOUNDELSEWHERE);
  EXPECT_EQ(found, lib.Path("tex/metal.png"));
  EXPECT_EQ(alt.calls, 1);

  // The other answers.
  struct Case {
    int32_t answer;
    const char *path;
    KxResult result;
  } cases[] = {
      {NFILE_ALT_CANCEL, "", NFILE_E_CANCELLED},
      {NFILE_ALT_SKIP, "", NFILE_E_SKIPPED},
      {NFILE_ALT_USE, "/no/such/file", KXe_NOTFOUND},
      {NFILE_ALT_USE, "", KXe_NOTFOUND},
  };
  for (const Case &c : cases) {
    alt.answer = c.answer;
    alt.path = c.path;
    EXPECT_EQ(Locate("/gone/thing.obj", "model", &found), c.result) << c.answer;
  }
  alt.answer = NFILE_ALT_USE;
  alt.path = project.Path("scene.tex");
  EXPECT_EQ(Locate("/gone/thing.obj", "model", &found), NFILE_FOUNDELSEWHERE);
  EXPECT_EQ(found, project.Path("scene.tex"));
  int before = alt.calls;
  EXPECT_EQ(Locate("/gone/thing.obj", "model", &found), NFILE_FOUNDELSEWHERE);  // not remembered
  EXPECT_EQ(alt.calls, before + 1);

  // Skip all: every later file of the kind is skipped without a question.
  alt.answer = NFILE_ALT_SKIPALL;
  EXPECT_EQ(Locate("/gone/a.obj", "model", &found), NFILE_E_SKIPPED);
  before = alt.calls;
  EXPECT_EQ(Locate("/gone/b.obj", "model", &found), NFILE_E_SKIPPED);
  EXPECT_EQ(alt.calls, before);
  alt.answer = NFILE_ALT_CANCEL;
  EXPECT_EQ(Locate("/gone/b.obj", "audio", &found), NFILE_E_CANCELLED);  // another kind
  NFileResetSkipAll();
  EXPECT_EQ(Locate("/gone/b.obj", "model", &found), NFILE_E_CANCELLED);

  // NFileLocateAny: an absolute name that exists stands as it is.
  char buffer[PATH_MAX];
  EXPECT_EQ(NFileLocateAny(buffer, project.Path("scene.tex").c_str(), nullptr), 0);
  EXPECT_EQ(std::string(buffer), project.Path("scene.tex"));
  EXPECT_EQ(NFileLocateAny(buffer, "scene.tex", nullptr), 0);
  NFileSetAlternate(nullptr, nullptr);
  FileSetSystemPath(SYSPATH_TEMP, nullptr);
}

TEST_F(FileSearchTest, RedirectObjectsCacheTheirAnswers) {
  ScratchDir dir("search-red"), seq("search-seq");
  WriteWholeFile(dir.Path("here.png"), "h");
  for (int i = 3; i <= 7; i++) {
    char name[32];
    snprintf(name, sizeof name, "shot.%04d.exr", i);
    WriteWholeFile(seq.Path(name), "f");
  }
  XObject svc = FileService();
  ASSERT_NE(svc, nullptr);
  XObject red = nullptr;
  ASSERT_EQ(XCOM_METHOD(svc, 31, FileSvcCreateFunc)(svc, &red), 0);
  ASSERT_NE(red, nullptr);
  XCOM_METHOD(red, FILERED_SLOT_ADDFOLDER, FileRedAddFolderFunc)(red, dir.path().c_str());
  XCOM_METHOD(red, FILERED_SLOT_ADDFOLDER, FileRedAddFolderFunc)(red, seq.path().c_str());

  TestDS out;
  EXPECT_EQ(RedirectLocateDS(red, &out.ds, "here.png", nullptr), 0);
  EXPECT_EQ(out.str(), dir.Path("here.png"));

  // A missing name is asked for once; the object keeps the answer.
  Alternate alt;
  alt.answer = NFILE_ALT_USE;
  alt.path = dir.Path("here.png");
  NFileSetAlternate(Alternate::Ask, &alt);
  EXPECT_EQ(RedirectLocateDS(red, &out.ds, "lost.png", "image"), NFILE_FOUNDELSEWHERE);
  EXPECT_EQ(RedirectLocateDS(red, &out.ds, "lost.png", "image"), NFILE_FOUNDELSEWHERE);
  EXPECT_EQ(out.str(), dir.Path("here.png"));
  EXPECT_EQ(alt.calls, 1);
  alt.answer = NFILE_ALT_CANCEL;
  EXPECT_EQ(RedirectLocateDS(red, &out.ds, "never.png", "image"), NFILE_E_CANCELLED);
  EXPECT_EQ(RedirectLocateDS(red, &out.ds, "never.png", "image"), NFILE_E_CANCELLED);
  EXPECT_EQ(alt.calls, 2);
  EXPECT_EQ(out.str(), "");

  // A sequence is found with its frame range.
  int32_t first = -9, last = -9;
  EXPECT_EQ(RedirectLocateSequenceDS(red, &out.ds, "shot.[####].exr", nullptr, &first, &last), 0);
  EXPECT_EQ(out.str(), seq.Path("shot.[####].exr"));
  EXPECT_EQ(first, 3);
  EXPECT_EQ(last, 7);

  // A buffer too short for the path.
  char small[8];
  EXPECT_EQ(XCOM_METHOD(red, FILERED_SLOT_LOCATE, FileRedLocateFunc)(red, "here.png", nullptr, small, sizeof small),
            (KxResult)0x8000001e);

  // References: relative to the object's folders, or portable through aliases.
  char buffer[PATH_MAX];
  EXPECT_EQ(XCOM_METHOD(red, FILERED_SLOT_REFERENCE, FileRedReferenceFunc)(red, dir.Path("a/b.png").c_str(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "a/b.png");
  EXPECT_EQ(XCOM_METHOD(red, FILERED_SLOT_REFERENCE, FileRedReferenceFunc)(red, "/nowhere/c.png", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "/nowhere/c.png");
  FileSetSystemPath(SYSPATH_TEMP, dir.path().c_str());
  XCOM_METHOD(red, FILERED_SLOT_SETREFFLAG, FileRedSetFlagFunc)(red, 1);
  EXPECT_EQ(XCOM_METHOD(red, FILERED_SLOT_REFERENCE, FileRedReferenceFunc)(red, dir.Path("a/b.png").c_str(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "temp:a/b.png");
  FileSetSystemPath(SYSPATH_TEMP, nullptr);

  EXPECT_EQ(RedirectLocateDS(svc, &out.ds, "here.png", nullptr), KXe_BADARG);  // not a redirect object
  NFileSetAlternate(nullptr, nullptr);
  XObjectRelease(red);
  XObjectRelease(svc);
}

TEST_F(FileSearchTest, ReferencesAndResolving) {
  ScratchDir content("search-content");
  mkdir(content.Path("Kits").c_str(), 0755);
  mkdir(content.Path("Kits/wood").c_str(), 0755);
  WriteWholeFile(content.Path("Kits/wood/index.cfg"), "k");
  FileSetSystemPath(SYSPATH_KITS, content.Path("Kits").c_str());
  FileSetSystemPath(SYSPATH_SAMPLE, content.path().c_str());  // a shorter folder above it
  TestDS out;
  EXPECT_STREQ(NFileReferenceDS(&out.ds, content.Path("Kits/wood/index.cfg").c_str()), "kits:wood/index.cfg");
  EXPECT_STREQ(NFileReferenceDS(&out.ds, content.Path("other.txt").c_str()), "sample:other.txt");
  EXPECT_STREQ(NFileReferenceDS(&out.ds, "relative/x.txt"), "relative/x.txt");
  EXPECT_STREQ(NFileReferenceDS(&out.ds, "/no/alias/here.txt"), "/no/alias/here.txt");
  ScratchDir proj("search-ref");
  NFilePathAdd(proj.path().c_str(), 0);
  EXPECT_STREQ(NFileReferenceDS(&out.ds, proj.Path("maps/m.png").c_str()), "maps/m.png");
  FileSetSystemPath(SYSPATH_KITS, nullptr);
  FileSetSystemPath(SYSPATH_SAMPLE, nullptr);

  // Resolving a stored reference next to the file that holds it.
  mkdir(proj.Path("maps").c_str(), 0755);
  WriteWholeFile(proj.Path("maps/m.png"), "m");
  WriteWholeFile(proj.Path("scene.ovx"), "s");
  std::string base = proj.Path("scene.ovx");
  EXPECT_STREQ(NFileResolveRefDS(&out.ds, "maps/m.png", base.c_str(), 0x21), proj.Path("maps/m.png").c_str());
  EXPECT_EQ(NFileResolveRefDS(&out.ds, "maps", base.c_str(), 0x21), nullptr);  // files only
  EXPECT_EQ(out.str(), "");
  EXPECT_STREQ(NFileResolveRefDS(&out.ds, "maps", base.c_str(), 0x22), proj.Path("maps").c_str());
  EXPECT_STREQ(NFileResolveRefDS(&out.ds, "maps", proj.path().c_str(), 2), proj.Path("maps").c_str());
  EXPECT_STREQ(NFileResolveRefDS(&out.ds, base.c_str(), nullptr, 4), base.c_str());
  EXPECT_EQ(NFileResolveRefDS(&out.ds, "maps/m.png", base.c_str(), 0x20 | 4 | 8), nullptr);  // below base not tried
  FileSetSystemPath(SYSPATH_TEMP, proj.path().c_str());
  EXPECT_STREQ(NFileResolveRefDS(&out.ds, "temp:maps/m.png", nullptr, 8), proj.Path("maps/m.png").c_str());
  FileSetSystemPath(SYSPATH_TEMP, nullptr);
}

}  // namespace
