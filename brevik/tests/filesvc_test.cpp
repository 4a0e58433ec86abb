// File types (defined, temporary and provided), the two file services of
// the "global" object slot by slot, the staged file list with the pairs it
// must refuse, and the counted start and stop of the file layer.
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/filesvc.h>
#include <brevik/sysinfo.h>
#include <brevik/syspath.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "afilesupport.h"
#include "dbcapture.h"
#include "faultinject.h"
#include "testfiles.h"

namespace {

// Each test holds one start of the file layer, which TearDown gives back. The start is counted, so
// a test that starts or stops the layer itself must leave exactly one start outstanding when it
// ends.
class FileSvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCkptBlock();
    ASSERT_EQ(NFileStartup(), 1);
  }
  void TearDown() override { NFileShutdown(); }
};

// ---- File types ---------------------------------------------------------------

std::vector<std::string> gVisits;

// Joins one visit into a line such as "c|Targa|tga|tga" and appends it to gVisits. A null
// description or name is written as "-", but client and text go into the string unchecked, so both
// must be real strings.
void Visit(void *client, const char *description, const char *text, const char *name) {
  gVisits.push_back(std::string((const char *)client) + "|" + (description ? description : "-") + "|" +
                    text + "|" + (name ? name : "-"));
}

// Field 1 gives the pattern and any other field the description, so "prov" has an answer even for
// field 2. The name goes straight into strcmp and must not be null.
const char *ProviderLookup(const char *cls, const char *name, int32_t field) {
  if (strcmp(cls, "svctest.img") == 0 && strcmp(name, "prov") == 0)
    return field == 1 ? "*.prv" : "provided";
  return nullptr;
}

// Visits its one type for field 1 only. The 42 is a marker: it lets the test see that the scan
// hands back the provider's own return value.
int32_t ProviderScan(const char *cls, int32_t field, FileTypeVisitFunc visit, void *client) {
  if (strcmp(cls, "svctest.img") != 0 || field != 1)
    return 0;
  visit(client, "provided", "*.prv", "prov");
  return 42;
}

TEST_F(FileSvcTest, FileTypes) {
  EXPECT_EQ(FileTypeDefine("svctest.img", "tga", "Targa", "*.tga", nullptr), 1);
  EXPECT_EQ(FileTypeDefine("svctest.img", "exr", "OpenEXR", "*.exr", "exr"), 1);
  EXPECT_EQ(FileTypeDefine("svctest.img", "jpg", "JPEG", "*.jpeg", nullptr), 1);
  EXPECT_EQ(FileTypeDefine("svctest.other", "c", "C", "*.c", nullptr), 1);
  EXPECT_STREQ(FileTypeLookup("svctest.img", "tga", 2), "tga");
  // The text comes from the pattern and not from the name: "jpg" was defined with "*.jpeg", which
  // is cut to "jpe".
  EXPECT_STREQ(FileTypeLookup("svctest.img", "jpg", 2), "jpe");  // three characters at most
  EXPECT_STREQ(FileTypeLookup("svctest.other", "c", 2), "c");
  EXPECT_STREQ(FileTypeLookup("svctest.img", "exr", 0), "OpenEXR");
  EXPECT_EQ(FileTypeLookup("svctest.IMG", "exr", 0), nullptr);  // case counts
  // Fields 0, 1 and 2 are the description, the pattern and the extension; 3 has no answer.
  EXPECT_EQ(FileTypeLookup("svctest.img", "exr", 3), nullptr);
  // A later definition of a name wins.
  FileTypeDefine("svctest.img", "tga", "Truevision", "*.tga;*.icb", nullptr);
  EXPECT_STREQ(FileTypeLookup("svctest.img", "tga", 0), "Truevision");

  // The joined patterns: newest definition first, then the providers'.
  FileTypeSetAdditional(ProviderLookup, ProviderScan);
  // A redefinition hides the older entry from a lookup by name but does not remove it. The
  // definitions run tga, exr, jpg, tga, so read backwards they give "*.tga;*.icb", "*.jpeg",
  // "*.exr" and the first "*.tga" once more, then the provider's "*.prv". The "*.c" of the other
  // class stays out.
  EXPECT_STREQ(FileTypeLookup("svctest.img", nullptr, 1), "*.tga;*.icb;*.jpeg;*.exr;*.tga;*.prv");
  // Without a name only the patterns are joined; descriptions are not.
  EXPECT_EQ(FileTypeLookup("svctest.img", nullptr, 0), nullptr);
  EXPECT_STREQ(FileTypeLookup("svctest.img", "prov", 0), "provided");
  // Visit only ever appends to gVisits, so it is emptied before a scan whose visits are checked.
  gVisits.clear();
  // Four visits come from the four definitions, the replaced tga included. The provider adds none
  // for field 2 and returns 0.
  EXPECT_EQ(FileTypeScan("svctest.img", 2, Visit, (void *)"c"), 0);  // the last provider's answer
  EXPECT_EQ(gVisits.size(), 4u);
  EXPECT_EQ(FileTypeScan("svctest.img", 1, Visit, (void *)"c"), 42);

  // Temporary types answer for "$temp" only.
  FileTypeTempAdd("t1", "First", "*.t1", "t1");
  // Placed between t1 and t2 on purpose: the lookups below show which searches get past an entry
  // without a name and which stop at it.
  FileTypeTempAdd(nullptr, "Nameless", "*.nn", nullptr);
  FileTypeTempAdd("t2", "Second", "*.t2", "t2");
  EXPECT_STREQ(FileTypeLookup("$temp", "t1", 1), "*.t1");
  EXPECT_STREQ(FileTypeLookup("$temp", "t2", 0), "Second");
  EXPECT_EQ(FileTypeLookup("$temp", "t2", 1), nullptr);  // the pattern search ends at the nameless one
  EXPECT_EQ(FileTypeLookup("svctest.img", "t1", 1), nullptr);
  gVisits.clear();
  FileTypeScan("$temp", 0, Visit, (void *)"t");
  EXPECT_TRUE(gVisits.empty());
  FileTypeScan("$temp", 2, Visit, (void *)"t");
  // Temporary types are visited in the order they were added, and the nameless one is left out.
  EXPECT_EQ(gVisits, (std::vector<std::string>{"t|First|t1|t1", "t|Second|t2|t2"}));
  // The joined patterns run oldest first here, the reverse of the defined types, and they do
  // include the nameless entry.
  EXPECT_STREQ(FileTypeLookup("$temp", nullptr, 1), "*.t1;*.nn;*.t2");
  FileTypeTempReset();
  EXPECT_EQ(FileTypeLookup("$temp", "t1", 1), nullptr);
}

// The count goes from the fixture's 1 to 2, back to 1, then to 0, and the restart brings it to 1
// again for TearDown.
TEST_F(FileSvcTest, CountedStartAndStop) {
  FileTypeDefine("svctest.count", "n", "N", "*.n", nullptr);
  ASSERT_EQ(NFileStartup(), 1);
  NFileShutdown();  // the first start still holds
  EXPECT_STREQ(FileTypeLookup("svctest.count", "n", 0), "N");
  NFileShutdown();
  EXPECT_EQ(FileTypeDefine("svctest.count", "n", "N", "*.n", nullptr), 0);  // stopped
  {
    // The capture has to exist before the restart, since it is the messages written during the
    // start that are checked.
    DbCapture capture(1);
    ASSERT_EQ(NFileStartup(), 1);
    EXPECT_FALSE(capture.contains("#[fail]")) << capture.text();  // nothing defined twice
  }
  EXPECT_EQ(FileTypeLookup("svctest.count", "n", 0), nullptr);  // the last stop freed it
}

// ---- The services --------------------------------------------------------------

struct Svc {
  // The one reference this struct owns, released by the destructor. Do not copy a Svc: both copies
  // would release the same reference. As a local of the test body it is gone before TearDown stops
  // the file layer.
  XObject s;
  Svc(XObject svc) : s(svc) {}
  ~Svc() { XObjectRelease(s); }
  // F must be the signature that belongs to the slot. The slot is a plain number, so the compiler
  // cannot notice a wrong pairing. The object is still passed as the first argument of the call.
  template <class F>
  F At(int slot) {
    return XCOM_METHOD(s, slot, F);
  }
};

TEST_F(FileSvcTest, CurrentService) {
  ScratchDir dir("svc");
  // The two png files make "shot_2.png" the next free name for slot 10, and the lone exr frame is
  // the sequence that slot 28 measures. Later steps also use files made by earlier ones, so the
  // order matters.
  WriteWholeFile(dir.Path("shot.png"), "1");
  WriteWholeFile(dir.Path("shot_1.png"), "2");
  WriteWholeFile(dir.Path("shot.0007.exr"), "7");
  FileSetSystemPath(SYSPATH_TEMP, dir.path().c_str());
  Svc svc(FileService());
  ASSERT_NE(svc.s, nullptr);
  char buf[PATH_MAX];
  const char *text = nullptr;
  // Both start at a value that no check below expects, so a slot that reports success without
  // writing its result is caught.
  int32_t n = -1, m = -1;

  EXPECT_EQ(svc.At<FileSvcSystemPathFunc>(3)(svc.s, "temp", &text), 0);
  EXPECT_EQ(std::string(text), dir.path());
  EXPECT_EQ(svc.At<FileSvcSystemPathFunc>(3)(svc.s, "nosuch", &text), KXe_NOTFOUND);
  // Slots 4 and 5 answer through the result code: 0 means absolute, or equal, and 1 means it is
  // not.
  EXPECT_EQ(svc.At<FileSvcPathFunc>(4)(svc.s, "/a"), 0);
  EXPECT_EQ(svc.At<FileSvcPathFunc>(4)(svc.s, "a"), 1);
  EXPECT_EQ(svc.At<FileSvcTwoPathsFunc>(5)(svc.s, "/a", "/a"), 0);
  EXPECT_EQ(svc.At<FileSvcTwoPathsFunc>(5)(svc.s, "/a", "/b"), 1);

  // Part 0 is the folder, 1 the file name, 2 the name without its extension and 3 the extension.
  // The split is at the last dot, so "shot.0001.exr" gives "shot.0001" and "exr". A dot that
  // begins the name starts no extension, as ".profile" shows.
  struct Part {
    const char *path;
    int32_t part;
    KxResult rc;
    const char *text;
  } parts[] = {{"/a/shot.0001.exr", 0, 0, "/a"},      {"/a/shot.0001.exr", 1, 0, "shot.0001.exr"},
               {"/a/shot.0001.exr", 2, 0, "shot.0001"}, {"/a/shot.0001.exr", 3, 0, "exr"},
               {"/a/shot.0001.exr", 4, KXe_BADARG, ""}, {"/a/plain", 3, KXe_NOTFOUND, ""},
               {"/a/.profile", 2, 0, ".profile"},      {"/a/.profile", 3, KXe_NOTFOUND, ""}};
  for (const Part &p : parts) {
    // Cleared each time so that text left by the previous part cannot pass for this one's answer.
    buf[0] = 0;
    EXPECT_EQ(svc.At<FileSvcPartFunc>(6)(svc.s, p.path, p.part, buf, sizeof buf), p.rc) << p.part;
    if (p.rc == 0) {
      EXPECT_STREQ(buf, p.text);
    }
  }
  // "shot.0001.exr" needs 14 bytes with its terminator, and only 5 are offered.
  EXPECT_EQ(svc.At<FileSvcPartFunc>(6)(svc.s, "/a/shot.0001.exr", 1, buf, 5), (KxResult)0x8000001e);

  EXPECT_EQ(svc.At<FileSvcTwoToBufferFunc>(7)(svc.s, "b/c", "/a", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/a/b/c");
  {
    // The scope keeps the capture to this one call: joining an absolute name to a folder is
    // refused and also reported.
    DbCapture capture(1);
    EXPECT_EQ(svc.At<FileSvcTwoToBufferFunc>(7)(svc.s, "/abs", "/a", buf, sizeof buf), KXe_BADARG);
    EXPECT_TRUE(capture.contains("#[fail] <afile>"));
  }
  EXPECT_EQ(svc.At<FileSvcTwoToBufferFunc>(8)(svc.s, "a.png", "tga", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "a.tga");
  EXPECT_EQ(svc.At<FileSvcTwoToBufferFunc>(9)(svc.s, "/p/t/a.png", "/p", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "t/a.png");
  EXPECT_EQ(svc.At<FileSvcTwoToBufferFunc>(9)(svc.s, "/q/a", "/p", buf, sizeof buf), KXe_FAILED);
  // "shot.png" and "shot_1.png" exist, so the number goes on to 2. A folder that does not exist is
  // an error, not a free name.
  EXPECT_EQ(svc.At<FileSvcToBufferFunc>(10)(svc.s, dir.Path("shot.png").c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), dir.Path("shot_2.png"));
  EXPECT_EQ(svc.At<FileSvcToBufferFunc>(10)(svc.s, "/no/such/dir/x", buf, sizeof buf), KXe_NOTFOUND);

  // Neither "made" nor "deeper" exists yet; one call creates both levels.
  EXPECT_EQ(svc.At<FileSvcPathFunc>(11)(svc.s, dir.Path("made/deeper").c_str()), 0);
  EXPECT_EQ(svc.At<FileSvcTestFunc>(12)(svc.s, dir.Path("made/deeper").c_str(), &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(svc.At<FileSvcTestFunc>(12)(svc.s, dir.Path("missing").c_str(), &n), 1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(svc.At<FileSvcTestFunc>(13)(svc.s, dir.Path("shot.png").c_str(), &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(svc.At<FileSvcCopyFunc>(15)(svc.s, dir.Path("shot.png").c_str(), dir.Path("copy.png").c_str(), 0), 0);
  // The same copy again fails because "copy.png" now exists; with 0 as the last argument it is not
  // overwritten.
  EXPECT_EQ(svc.At<FileSvcCopyFunc>(15)(svc.s, dir.Path("shot.png").c_str(), dir.Path("copy.png").c_str(), 0), KXe_FAILED);
  EXPECT_EQ(svc.At<FileSvcTwoPathsFunc>(14)(svc.s, dir.Path("copy.png").c_str(), dir.Path("moved.png").c_str()), 0);
  EXPECT_EQ(svc.At<FileSvcPathFunc>(16)(svc.s, dir.Path("moved.png").c_str()), 0);
  // The second removal fails since the first already took the file away.
  EXPECT_EQ(svc.At<FileSvcPathFunc>(16)(svc.s, dir.Path("moved.png").c_str()), KXe_FAILED);

  // Execute hands the words to the program as they are: no shell.
  std::string odd = dir.Path("a b;c$(x)");
  const char *words[] = {"touch", odd.c_str(), nullptr};
  EXPECT_EQ(svc.At<FileSvcExecuteFunc>(20)(svc.s, words, 0, nullptr), 0);
  // The call returns without waiting for the program, so the file is polled for, 5000 times at a
  // millisecond each, about five seconds at least before giving up.
  for (int i = 0; i < 5000 && access(odd.c_str(), F_OK) != 0; i++)
    MSSleep(1);
  EXPECT_EQ(access(odd.c_str(), F_OK), 0);
  // A name cut at the semicolon would have left "a b" behind.
  EXPECT_EQ(access(dir.Path("a b").c_str(), F_OK), -1);

  EXPECT_EQ(svc.At<FileSvcToBufferFunc>(21)(svc.s, "/a/b", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "file:///a/b");
  EXPECT_EQ(svc.At<FileSvcToBufferFunc>(22)(svc.s, "file:///x/y", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/x/y");
  EXPECT_EQ(svc.At<FileSvcToBufferFunc>(22)(svc.s, "http://x/y", buf, sizeof buf), KXe_NOTFOUND);
  EXPECT_EQ(svc.At<FileSvcToBufferFunc>(23)(svc.s, "/l/p", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/l/p");
  // Only the alias is replaced; "x/y" was never created and need not exist.
  EXPECT_EQ(svc.At<FileSvcToBufferFunc>(25)(svc.s, "temp:x/y", buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), dir.Path("x/y"));

  // The object handed out belongs to the caller, who has to release it.
  XObject ref = nullptr;
  EXPECT_EQ(svc.At<FileSvcObjectFunc>(26)(svc.s, dir.path().c_str(), &ref), 0);
  EXPECT_NE(ref, nullptr);
  XObjectRelease(ref);
  // Each digit of the frame number becomes one "#", so 0042 turns into "[####]". A name without a
  // number is not found.
  EXPECT_EQ(svc.At<FileSvcToBufferFunc>(27)(svc.s, "/r/shot.0042.exr", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/r/shot.[####].exr");
  EXPECT_EQ(svc.At<FileSvcToBufferFunc>(27)(svc.s, "/r/none.exr", buf, sizeof buf), KXe_NOTFOUND);
  // One frame alone is a sequence here.
  EXPECT_EQ(svc.At<FileSvcBoundsFunc>(28)(svc.s, dir.Path("shot.[####].exr").c_str(), &n, &m), 0);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(m, 7);
  EXPECT_EQ(svc.At<FileSvcBoundsFunc>(28)(svc.s, dir.Path("none.[##].exr").c_str(), &n, &m), KXe_NOTFOUND);
  // The count of "#" sets the padding: 12 in four places is "0012".
  EXPECT_EQ(svc.At<FileSvcFrameFunc>(29)(svc.s, "/r/shot.[####].exr", 12, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/r/shot.0012.exr");
  EXPECT_EQ(svc.At<FileSvcFrameFunc>(29)(svc.s, "/r/shot.exr", 12, buf, sizeof buf), KXe_NOTFOUND);
  EXPECT_EQ(svc.At<FileSvcToBufferFunc>(30)(svc.s, dir.Path("shot.png").c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(strlen(buf), 19u);
  // The text has 19 characters and needs 20 bytes, so a buffer of 19 is one short.
  EXPECT_EQ(svc.At<FileSvcToBufferFunc>(30)(svc.s, dir.Path("shot.png").c_str(), buf, 19), (KxResult)0x8000001e);
  EXPECT_EQ(svc.At<FileSvcToBufferFunc>(30)(svc.s, dir.Path("gone").c_str(), buf, sizeof buf), KXe_FAILED);
  XObject red = nullptr;
  EXPECT_EQ(svc.At<FileSvcCreateFunc>(31)(svc.s, &red), 0);
  EXPECT_STREQ(XObjectType(red), "file.red");
  XObjectRelease(red);
  // An array, because the slot rewrites the text in place. It returns 1 when something changed and
  // 0 when the name was already fine, and with 1 as the last argument the dot is replaced too.
  char legal[] = "a:b*c.d";
  EXPECT_EQ(svc.At<FileSvcLegalFunc>(32)(svc.s, legal, 1), 1);
  EXPECT_STREQ(legal, "a_b_c_d");
  EXPECT_EQ(svc.At<FileSvcLegalFunc>(32)(svc.s, legal, 1), 0);
  FileSetSystemPath(SYSPATH_TEMP, nullptr);
}

// These slots take no buffer size, so the caller's arrays must hold FILESVC_OLD_BUFFER bytes. Slot
// numbers do not carry over between the services: 7 splits a path here but joins two in the
// current one.
TEST_F(FileSvcTest, OlderServiceKeepsItsFixedBuffers) {
  ScratchDir dir("svc-old");
  WriteWholeFile(dir.Path("shot.png"), "1");
  Svc svc(OldFileService());
  ASSERT_NE(svc.s, nullptr);
  char name[FILESVC_OLD_BUFFER], folder[FILESVC_OLD_BUFFER];
  EXPECT_EQ(svc.At<FileSvcOldParseFunc>(7)(svc.s, "/a/b.txt", name, folder), 0);
  EXPECT_STREQ(name, "b.txt");
  EXPECT_STREQ(folder, "/a");
  std::string longPath = "/" + std::string(2000, 'x');  // longer than the buffers
  // Only the parts asked for have to fit. The folder is just "/", so the call succeeds while the
  // 2000-character name is not wanted, and fails below when it is.
  EXPECT_EQ(svc.At<FileSvcOldParseFunc>(7)(svc.s, longPath.c_str(), nullptr, folder), 0);
  EXPECT_STREQ(folder, "/");
  EXPECT_EQ(svc.At<FileSvcOldParseFunc>(7)(svc.s, longPath.c_str(), name, nullptr), (KxResult)0x8000001e);
  EXPECT_EQ(svc.At<FileSvcOldComposeFunc>(8)(svc.s, name, "b", "/a"), 0);
  EXPECT_STREQ(name, "/a/b");
  // A failing slot 9 leaves the buffer as it was, whereas slot 10 further down empties it on
  // failure.
  strcpy(name, "untouched");
  EXPECT_EQ(svc.At<FileSvcOldComposeFunc>(9)(svc.s, name, "/q/a", "/p"), KXe_FAILED);
  EXPECT_STREQ(name, "untouched");
  strcpy(name, dir.Path("shot.png").c_str());
  EXPECT_EQ(svc.At<FileSvcOldInOutFunc>(10)(svc.s, name), 0);
  EXPECT_EQ(std::string(name), dir.Path("shot_1.png"));
  strcpy(name, "/no/such/x");
  EXPECT_EQ(svc.At<FileSvcOldInOutFunc>(10)(svc.s, name), KXe_NOTFOUND);
  EXPECT_STREQ(name, "");
  const char *path = "/d/archive.tar.gz";
  const char *dot = nullptr;
  EXPECT_EQ(svc.At<FileSvcOldExtensionFunc>(11)(svc.s, path, &dot), 0);
  // The last dot, at index 14, and not the one before "tar" at index 10. The result points into
  // the caller's own string, so it lasts only as long as that string.
  EXPECT_EQ(dot, path + 14);
  EXPECT_EQ(svc.At<FileSvcOldExtensionFunc>(11)(svc.s, "/d/none", &dot), KXe_NOTFOUND);
  EXPECT_EQ(dot, nullptr);
  // Result 1 means the name already had that extension and is unchanged; a name without one gets
  // it appended.
  struct SetExt {
    const char *in, *ext;
    KxResult rc;
    const char *out;
  } sets[] = {{"a.png", "tga", 0, "a.tga"}, {"a.png", "png", 1, "a.png"}, {"noext", "tga", 0, "noext.tga"}};
  for (const SetExt &c : sets) {
    strcpy(name, c.in);
    EXPECT_EQ(svc.At<FileSvcOldSetExtFunc>(12)(svc.s, name, c.ext), c.rc) << c.in;
    EXPECT_STREQ(name, c.out);
  }
  EXPECT_EQ(svc.At<FileSvcOldConvertFunc>(25)(svc.s, name, "/x/y"), name);
  EXPECT_STREQ(name, "/x/y");
  EXPECT_EQ(svc.At<FileSvcOldConvertFunc>(26)(svc.s, name, longPath.c_str()), name);
  EXPECT_STREQ(name, "");  // does not fit
  // For the same overlong path slot 26 returns the buffer holding an empty string, while slot 27
  // returns null, so callers have to test for failure differently.
  EXPECT_EQ(svc.At<FileSvcOldConvertFunc>(27)(svc.s, name, longPath.c_str()), nullptr);
  const char *text = nullptr;
  EXPECT_EQ(svc.At<FileSvcSystemPathFunc>(3)(svc.s, "project", &text), KXe_NOTFOUND);
  EXPECT_NE(svc.At<FileSvcOldDefaultFunc>(4)(svc.s, 0), nullptr);
}

// ---- The staged file list -----------------------------------------------------------

class StagedTest : public FileSvcTest {
 protected:
  // The file layer is started before the two system paths are pointed at the scratch folders, and
  // TearDown undoes this in the reverse order.
  void SetUp() override {
    FileSvcTest::SetUp();
    FileSetSystemPath(SYSPATH_TEMP, temp_.path().c_str());
    FileSetSystemPath(SYSPATH_KITS, kits_.path().c_str());
    mkdir(kits_.Path("wood").c_str(), 0755);
  }
  void TearDown() override {
    FileSetSystemPath(SYSPATH_TEMP, nullptr);
    FileSetSystemPath(SYSPATH_KITS, nullptr);
    FileSvcTest::TearDown();
  }
  // The list is plain text in the temp folder, two lines to a pair: the source, then its
  // destination.
  void Stage(const std::string &list) { WriteWholeFile(temp_.Path("KxStagedFiles.txt"), list); }
  bool ListGone() { return access(temp_.Path("KxStagedFiles.txt").c_str(), F_OK) != 0; }
  // The three folders are members, so each test gets fresh ones, made before SetUp runs and kept
  // until after TearDown.
  ScratchDir temp_{"staged-temp"};
  ScratchDir kits_{"staged-kits"};
  ScratchDir outside_{"staged-out"};
};

TEST_F(StagedTest, GoodPairsMoveIntoKits) {
  WriteWholeFile(temp_.Path("new.cfg"), "fresh");
  WriteWholeFile(temp_.Path("two.cfg"), "second");
  WriteWholeFile(kits_.Path("wood/index.cfg"), "old");
  // The line ends are mixed on purpose: "\n", then "\r\n", and none after the last path. Both
  // pairs must still be read whole.
  Stage(temp_.Path("new.cfg") + "\n" + kits_.Path("wood/index.cfg") + "\r\n" + temp_.Path("two.cfg") +
        "\n" + kits_.Path("wood/two.cfg"));
  EXPECT_EQ(StagedFileStartup(), 1);
  // An existing destination is replaced, and the source is gone afterwards: a move, not a copy.
  EXPECT_EQ(ReadWholeFile(kits_.Path("wood/index.cfg")), "fresh");
  EXPECT_EQ(ReadWholeFile(kits_.Path("wood/two.cfg")), "second");
  EXPECT_EQ(access(temp_.Path("new.cfg").c_str(), F_OK), -1);
  EXPECT_TRUE(ListGone());
  EXPECT_EQ(StagedFileStartup(), 1);  // no list: nothing
}

TEST_F(StagedTest, PairsOutsideTheirFoldersAreRefused) {
  // Comparing only the leading text would accept this folder as part of kits; the match has to end
  // at a path separator.
  std::string sibling = kits_.path() + "2";  // shares the kits folder's text as a prefix
  mkdir(sibling.c_str(), 0755);
  WriteWholeFile(outside_.Path("precious.txt"), "mine");
  WriteWholeFile(temp_.Path("ok.cfg"), "ok");
  // The link's name lies in temp but the file it leads to does not, so judging the name alone is
  // not enough.
  ASSERT_EQ(symlink(outside_.Path("precious.txt").c_str(), temp_.Path("link.cfg").c_str()), 0);
  // Only the last component is kept, so that "/../" plus this name leads from one scratch folder
  // to its neighbour.
  std::string outsideName = outside_.path().substr(outside_.path().rfind('/') + 1);
  std::string up = temp_.path() + "/../" + outsideName + "/precious.txt";  // "temp/../"
  struct Case {
    std::string source, destination;
  } cases[] = {
      {up, kits_.Path("wood/a.cfg")},
      {temp_.Path("ok.cfg"), sibling + "/x.cfg"},
      {temp_.Path("ok.cfg"), kits_.path() + "/../" + outsideName + "/x.cfg"},
      {temp_.Path("link.cfg"), kits_.Path("wood/b.cfg")},
      {temp_.Path("ok.cfg"), kits_.path()},
      {"relative.cfg", kits_.Path("wood/c.cfg")},
      {temp_.Path(std::string(600, 'l').c_str()), kits_.Path("wood/d.cfg")},
  };
  for (const Case &c : cases) {
    // A refused first pair ends the list: the good pair after it stays undone.
    Stage(c.source + "\n" + c.destination + "\n" + temp_.Path("ok.cfg") + "\n" + kits_.Path("wood/ok.cfg") + "\n");
    // The result is 1 for refused pairs as well as for moved ones, so the outcome can only be read
    // from the files.
    EXPECT_EQ(StagedFileStartup(), 1);
    EXPECT_TRUE(ListGone());
    EXPECT_EQ(ReadWholeFile(outside_.Path("precious.txt")), "mine") << c.source;
    // The cases share the same folders, so "ok.cfg" must survive each round or the next one would
    // be refused for want of a source.
    EXPECT_EQ(ReadWholeFile(temp_.Path("ok.cfg")), "ok") << c.source;
    EXPECT_EQ(access(kits_.Path("wood/ok.cfg").c_str(), F_OK), -1) << c.source;
    EXPECT_EQ(access((sibling + "/x.cfg").c_str(), F_OK), -1);
    EXPECT_EQ(access(outside_.Path("x.cfg").c_str(), F_OK), -1);
    EXPECT_EQ(access(kits_.Path("wood/a.cfg").c_str(), F_OK), -1);
    EXPECT_EQ(access(kits_.Path("wood/b.cfg").c_str(), F_OK), -1);
  }
}

// The destination's folder does not exist, so the copy fails and the source must stay. The list is
// removed all the same, so the next start will not try the pair again.
TEST_F(StagedTest, AFailedCopyKeepsItsSource) {
  WriteWholeFile(temp_.Path("keep.cfg"), "k");
  Stage(temp_.Path("keep.cfg") + "\n" + kits_.Path("missing/folder/keep.cfg") + "\n");
  EXPECT_EQ(StagedFileStartup(), 1);
  EXPECT_EQ(ReadWholeFile(temp_.Path("keep.cfg")), "k");
  EXPECT_TRUE(ListGone());
}

}  // namespace
