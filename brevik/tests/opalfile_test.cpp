// ctest label: thread (also run under ThreadSanitizer)
// Platform files: path forms, attributes against stat(1), folder scans
// against find(1), delete/rename/copy, folder creation and its codes, and
// starting programs with their words intact.
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/opalfile.h>
#include <brevik/syspath.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "testfiles.h"

namespace {

// Runs the platform file layer on real files in a scratch folder and compares the outcome with
// what stat, find, date and a Python URL parser report. A test builds its files under Path, calls
// the function and then reads the disk again, so both the return code and the effect are checked.
// Attributes pass through Ticks and ExpectMatchesStat to be compared with StatOracle's facts. The
// two derived fixtures start scripts that record their words in a file; these run as separate
// processes, so the tests wait for that file, which is renamed into place only once it is
// complete.
class OpalFileTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureCkptBlock(); }
  std::string Path(const char *name) const { return dir_.Path(name); }
  ScratchDir dir_{"opalfile"};
};

// A dynamic string that frees itself (for test frames only).
struct TestDS {
  DString ds;
  TestDS() { DStringInit(&ds); }
  ~TestDS() { DStringFree(&ds); }
  // Returns a copy, so the text stays valid after the dynamic string is changed or freed.
  std::string str() const { return DStringString(&ds); }
};

// Joins two 32-bit halves into one count. The high half is widened before the shift, because
// shifting a 32-bit value by 32 is undefined.
uint64_t Ticks(const OPAL_FileAttr &a, bool creation) {
  return creation ? ((uint64_t)a.createHigh << 32) | a.createLow
                  : ((uint64_t)a.writeHigh << 32) | a.writeLow;
}

// "seconds.nanoseconds" of stat(1) as a file time (100 ns since 1601).
uint64_t TicksOf(const std::string &text) {
  size_t dot = text.find('.');
  int64_t sec = std::stoll(text.substr(0, dot));
  // The fraction is read as a whole number of nanoseconds, which holds only for nine digits:
  // "5.789000000" gives 789000000, but "5.789" would give 789. StatOracle asks for nine digits for
  // this reason.
  int64_t nsec = dot == std::string::npos ? 0 : std::stoll(text.substr(dot + 1));
  // 11644473600 is the number of seconds from 1601 to 1970. For example, 1600000000 seconds become
  // 13244473600 * 10000000 = 132444736000000000 ticks; nanoseconds are cut to whole 100 ns steps.
  return (uint64_t)((sec + 11644473600LL) * 10000000LL + nsec / 100);
}

// What stat(1) says of a path: type, size, last-write and creation times.
struct StatFacts {
  std::string kind;
  double size;
  uint64_t write, create;
};

// With follow set, a link is described by its target, otherwise as itself. The path goes between
// single quotes in a shell command, so it must not contain one.
StatFacts StatOracle(const std::string &path, bool follow) {
  std::string out = RunCommand(std::string("stat ") + (follow ? "-L " : "") +
                               "-c '%F|%s|%.9Y|%.9W|%.9Z' '" + path + "'");
  std::vector<std::string> f;
  // Only the first line is split, which keeps the closing newline out of the last field.
  std::stringstream in(out.substr(0, out.find('\n')));
  for (std::string part; std::getline(in, part, '|');)
    f.push_back(part);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded here and empty facts go back to the caller.
  EXPECT_EQ(f.size(), 5u) << out;
  if (f.size() != 5)
    return {};
  StatFacts facts;
  facts.kind = f[0];
  facts.size = (double)std::stoull(f[1]);
  facts.write = TicksOf(f[2]);
  // Where stat knows no creation time it prints zero or a dash; the time of the last status change
  // is then the expected creation time.
  facts.create = TicksOf(f[3] == "0.000000000" || f[3] == "-" ? f[4] : f[3]);
  return facts;
}

// Folders must report type 2 and size -1. Everything else is type 1 with stat's size, including a
// link that is not followed. The caller's follow flag must match how the attributes were obtained.
void ExpectMatchesStat(const std::string &path, const OPAL_FileAttr &a, bool follow) {
  StatFacts s = StatOracle(path, follow);
  if (s.kind == "directory") {
    EXPECT_EQ(a.type, 2) << path;
    EXPECT_EQ(a.size, -1.0) << path;
  } else {
    EXPECT_EQ(a.type, 1) << path;
    EXPECT_EQ(a.size, s.size) << path;
  }
  EXPECT_EQ(Ticks(a, false), s.write) << path;
  EXPECT_EQ(Ticks(a, true), s.create) << path;
}

// Waits up to five seconds for a file to appear.
bool WaitForFile(const std::string &path) {
  for (int i = 0; i < 500; i++) {
    if (access(path.c_str(), F_OK) == 0)
      return true;
    usleep(10000);
  }
  return false;
}

// Splits NUL-terminated words.
std::vector<std::string> SplitWords(const std::string &bytes) {
  // Empty words are kept, so "a\0\0" gives "a" and "". Bytes after the last NUL are dropped, since
  // a word counts only once it is terminated.
  std::vector<std::string> words;
  size_t at = 0;
  for (size_t end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1)
    words.push_back(bytes.substr(at, end - at));
  return words;
}

// The assertion ends only this helper; a caller goes on unless it checks for the failure itself.
void MakeExecutable(const std::string &path, const std::string &script) {
  WriteWholeFile(path, script);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// ---- Path forms ----------------------------------------------------------

TEST_F(OpalFileTest, PathFormsOfLinux) {
  struct Case {
    const char *path;
    // A rootType of -1 leaves FileTestType unasked, because the answer would depend on which files
    // the machine happens to have.
    int absolute, rootType;
  } cases[] = {
      {"/", 1, 2},       {"//", 1, 2},        {"/a/b", 1, -1}, {"//srv", 1, -1},
      {"a/b", 0, -1},    {"C:/x", 0, -1},     {"C:", 0, -1},   {"", 0, -1},
      {"d\\f", 0, -1},   {"name:rest", 0, -1},
  };
  char buffer[PATH_MAX];
  for (const Case &c : cases) {
    EXPECT_EQ(FileIsAbsolute(c.path), c.absolute) << c.path;
    if (c.rootType >= 0) {
      EXPECT_EQ(FileTestType(c.path), c.rootType) << c.path;
    }
    // The neutral form is the local path itself, both ways.
    EXPECT_STREQ(NFileFromLocal(buffer, c.path), c.path);
    EXPECT_STREQ(NFileToLocal(buffer, c.path), c.path);
    TestDS ds;
    EXPECT_STREQ(NFileFromLocalDS(&ds.ds, c.path), c.path);
    EXPECT_STREQ(NFileToLocalDS(&ds.ds, c.path), c.path);
    EXPECT_STREQ(FileStringToLocal(c.path, buffer), c.path);
    EXPECT_STREQ(FileStringFromLocalDS(c.path, &ds.ds), c.path);
  }
  EXPECT_EQ(FileIsAbsolute(nullptr), 0);

  // Over-long paths are refused, not cut.
  std::string longPath(PATH_MAX, 'x');
  // PATH_MAX counts the terminating NUL, so PATH_MAX letters are one byte too many for the buffer
  // and the result is empty.
  EXPECT_STREQ(NFileFromLocal(buffer, longPath.c_str()), "");
  longPath.pop_back();
  // With one letter fewer, the text and its NUL fill the buffer exactly, the longest path that is
  // accepted.
  EXPECT_STREQ(NFileToLocal(buffer, longPath.c_str()), longPath.c_str());

  // "project:" means nothing while the project folder is unset.
  ASSERT_EQ(FileSystemPath(SYSPATH_PROJECT), nullptr);
  TestDS ds;
  EXPECT_STREQ(NFileToLocalDS(&ds.ds, "project:scenes/a.ovx"), "");
  EXPECT_STREQ(NFileToLocalDS(&ds.ds, "PROJECT:a"), "");
  // The whole word before the colon has to match, in either case of letters; "projects:" is an
  // ordinary file name.
  EXPECT_STREQ(NFileToLocalDS(&ds.ds, "projects:a"), "projects:a");
}

TEST_F(OpalFileTest, ComparisonsAndAddresses) {
  // The count stops the comparison before the differing fourth letters.
  EXPECT_EQ(OPAL_FileNCmp("ABCx", "abcy", 3), 0);
  // The result is the difference of the lower-case letters: 'c' - 'd' is -1, where the raw 'C' -
  // 'd' would be -33.
  EXPECT_EQ(OPAL_FileNCmp("ABC", "abd", 3), 'c' - 'd');
  // The shorter text ends first, so 'c' is compared with the NUL and the result is 'c' itself,
  // well before the limit of 5.
  EXPECT_EQ(OPAL_FileNCmp("abc", "ab", 5), 'c');
  EXPECT_EQ(OPAL_FileNCmp("same", "SAME", 99), 0);
  EXPECT_EQ(OPAL_FileNCmp("a", "b", 0), 0);
  EXPECT_EQ(FilePathsEqual("/a/B", "/a/B"), 1);
  // Unlike OPAL_FileNCmp, path equality respects the case of letters.
  EXPECT_EQ(FilePathsEqual("/a/B", "/a/b"), 0);

  TestDS url;
  // The space is passed through unescaped here; the addresses handed to xdg-open in DesktopTest
  // are escaped.
  EXPECT_STREQ(FileToURL(&url.ds, "/a/b c"), "file:///a/b c");
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(FileToURL(&url.ds, "d/f")), std::string("file://") + cwd + "/d/f");
  // The output's own text may be the input.
  DStringSet(&url.ds, "/x/y");
  EXPECT_STREQ(FileToURL(&url.ds, DStringString(&url.ds)), "file:///x/y");

  TestDS out;
  // This text shows that a refused address leaves the output as it was.
  DStringSet(&out.ds, "kept");
  EXPECT_EQ(FileFromURL(&out.ds, "http://host/x"), 0);
  // Text between the second and third slash names a host, and such an address is refused; a local
  // file has three slashes in a row.
  EXPECT_EQ(FileFromURL(&out.ds, "file://host/x"), 0);
  EXPECT_EQ(out.str(), "kept");
  EXPECT_EQ(FileFromURL(&out.ds, "file:///a/b"), 1);
  EXPECT_EQ(out.str(), "/a/b");
  EXPECT_EQ(FileFromURL(&out.ds, "see file:///x y then file:///z"), 1);
  EXPECT_EQ(out.str(), "/x y then file:///z");
}

// ---- Attributes, scans and display texts ----------------------------------

TEST_F(OpalFileTest, AttributesEqualStat) {
  WriteWholeFile(Path("small.bin"), std::string(1234, 'q'));
  WriteWholeFile(Path("empty"), "");
  RunCommand("truncate -s 5G '" + Path("sparse") + "'");
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("small.bin", Path("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);

  // The dangling link is left out here because stat -L has no target to describe; it is checked
  // separately below.
  for (const char *name : {"small.bin", "empty", "sparse", "folder", "link"}) {
    OPAL_FileAttr a;
    ASSERT_EQ(OPAL_FileGetAttr(Path(name).c_str(), &a), 1) << name;
    ExpectMatchesStat(Path(name), a, true);
  }
  OPAL_FileAttr a;
  ASSERT_EQ(OPAL_FileGetAttr(Path("sparse").c_str(), &a), 1);
  // 5 * 2^30 bytes do not fit in 32 bits, so a size cut to its low half would show up here.
  EXPECT_EQ(a.size, 5368709120.0);
  ASSERT_EQ(OPAL_FileGetAttr(Path("dangling").c_str(), &a), 1);
  // A link without a target falls back to the attributes of the link itself, so its size is the
  // length of the target text: 7 for "nowhere".
  ExpectMatchesStat(Path("dangling"), a, false);

  OPAL_FileAttr untouched;
  // The fill pattern makes any write to the output by the failing call visible.
  memset(&untouched, 0x5a, sizeof untouched);
  OPAL_FileAttr copy = untouched;
  EXPECT_EQ(OPAL_FileGetAttr(Path("missing").c_str(), &copy), 0);
  EXPECT_EQ(memcmp(&copy, &untouched, sizeof copy), 0);
  EXPECT_EQ(OPAL_FileGetAttr("", &copy), 0);

  // The root is never asked of the file system.
  ASSERT_EQ(OPAL_FileGetAttr("/", &a), 1);
  // The root has a type of its own here, zero times and no size, whereas FileTestType gives 2 for
  // the same path.
  EXPECT_EQ(a.type, 0);
  EXPECT_EQ(Ticks(a, false), 0u);
  EXPECT_EQ(Ticks(a, true), 0u);
  EXPECT_EQ(a.size, -1.0);

  EXPECT_EQ(FileTestType(Path("small.bin").c_str()), 1);
  EXPECT_EQ(FileTestType(Path("folder").c_str()), 2);
  // A link that leads nowhere still exists as an entry, so it counts as a file and not as missing.
  EXPECT_EQ(FileTestType(Path("dangling").c_str()), 1);
  EXPECT_EQ(FileTestType(Path("missing").c_str()), 0);
  EXPECT_EQ(FileTestMode(Path("missing").c_str()), 0);
  // 3 means readable and writable; once write permission is taken away below, 1 remains.
  EXPECT_EQ(FileTestMode(Path("small.bin").c_str()), 3);
  // The superuser may write whatever the permission bits say, so this check has meaning only for
  // other users.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(Path("small.bin").c_str(), 0444), 0);
    EXPECT_EQ(FileTestMode(Path("small.bin").c_str()), 1);
  }
  EXPECT_EQ(FileIsNetworkPath(Path("small.bin").c_str()), 0);
  EXPECT_EQ(FileIsNetworkPath(Path("missing/deeper").c_str()), 0);
}

// Holds copies of the path and attributes, so the entries can be examined after the scan whatever
// becomes of the callback's arguments.
struct ScanEntry {
  std::string path;
  OPAL_FileAttr attr;
};

// The user pointer must be the vector of entries given to OPAL_FileScanDir, since the cast cannot
// check it.
void Collect(void *user, const char *path, const OPAL_FileAttr *attr) {
  static_cast<std::vector<ScanEntry> *>(user)->push_back({path, *attr});
}

TEST_F(OpalFileTest, ScanListsWhatFindListsWithStatAttributes) {
  // The names include a space, a colon, bytes outside ASCII and a leading dot, each of which has
  // to come through unchanged.
  for (const char *name : {"plain.txt", "with space", "odd:name", "caf\xc3\xa9", ".hidden"})
    WriteWholeFile(Path(name), name);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  WriteWholeFile(Path("sub/inner"), "not listed");
  ASSERT_EQ(symlink("sub", Path("dirlink").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);

  std::vector<ScanEntry> seen;
  OPAL_FileScanDir(dir_.path().c_str(), Collect, &seen);

  std::set<std::string> scanned;
  for (const ScanEntry &e : seen) {
    scanned.insert(e.path);
    // Links are described as themselves: a link to a folder is no folder.
    ExpectMatchesStat(e.path, e.attr, false);
  }
  // NUL separators keep any file name intact. The depth limits leave out the folder itself and
  // sub/inner, so eight entries remain: five files, one folder and two links.
  std::string listing = RunCommand("find '" + dir_.path() + "' -mindepth 1 -maxdepth 1 -print0");
  std::vector<std::string> found = SplitWords(listing);
  EXPECT_EQ(scanned, std::set<std::string>(found.begin(), found.end()));
  // The set hides an entry reported twice, so the number of callbacks is compared as well.
  EXPECT_EQ(seen.size(), found.size());

  // The null folder stands for the root.
  seen.clear();
  OPAL_FileScanDir(nullptr, Collect, &seen);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/");
  EXPECT_EQ(seen[0].attr.type, 0);

  seen.clear();
  OPAL_FileScanDir(Path("missing").c_str(), Collect, &seen);
  // A missing folder and a plain file both give no callback at all; the two scans share one list
  // that has to stay empty.
  OPAL_FileScanDir(Path("plain.txt").c_str(), Collect, &seen);
  EXPECT_TRUE(seen.empty());
}

int g_raisingCalls;

void RaisingCallback(void *, const char *, const OPAL_FileAttr *) {
  // Counted before the failure is raised, so the call that raises is included.
  g_raisingCalls++;
  CkptRecover(KXe_BADARG);
}

// Adapts the scan to the single-pointer signature that RunInCkptFrame calls.
void ScanWithRaisingCallback(void *folder) {
  OPAL_FileScanDir(static_cast<const char *>(folder), RaisingCallback, nullptr);
}

TEST_F(OpalFileTest, FailureRaisedByScanCallbackEndsScanAndStaysInside) {
  for (const char *name : {"a", "b", "c"})
    WriteWholeFile(Path(name), name);
  g_raisingCalls = 0;
  // Zero means that the failure did not reach this outer frame: the scan caught it itself.
  EXPECT_EQ(RunInCkptFrame(ScanWithRaisingCallback, (void *)dir_.path().c_str()), 0);
  // Three files are there, but the scan stops at the first callback that fails.
  EXPECT_EQ(g_raisingCalls, 1);
  // No checkpoint frame may be left behind by the scan that was cut short.
  EXPECT_EQ(CkptLevel(), -1);
}

TEST_F(OpalFileTest, DisplayTexts) {
  OPAL_FileAttr a = {};
  TestDS out;
  // Column 0 is the name without its folder and with a capital first letter.
  OPAL_FileStringAttr("/x/readme.txt", &a, &out.ds, 0);
  EXPECT_EQ(out.str(), "Readme.txt");
  OPAL_FileStringAttr("/x/MixedCase.TXT", &a, &out.ds, 0);
  EXPECT_EQ(out.str(), "MixedCase.TXT");
  OPAL_FileStringAttr("/", &a, &out.ds, 0);
  EXPECT_EQ(out.str(), "/");

  // The later of the two times, in local time as date(1) formats it.
  const int64_t early = 1600000000, late = 1700000123;
  // The reverse of Ticks: 1700000123 seconds become 133444737230000000 ticks, which are then split
  // into two 32-bit halves.
  auto set = [](uint32_t *high, uint32_t *low, int64_t sec) {
    uint64_t t = (uint64_t)(sec + 11644473600LL) * 10000000ULL;
    *high = (uint32_t)(t >> 32);
    *low = (uint32_t)t;
  };
  // The expected text comes from date in the same time zone, so the test does not depend on where
  // it runs.
  auto local = [](int64_t sec) {
    std::string s = RunCommand("date -d @" + std::to_string(sec) + " '+%Y.%m.%d %H:%M:%S'");
    return s.substr(0, s.find('\n'));
  };
  set(&a.writeHigh, &a.writeLow, early);
  set(&a.createHigh, &a.createLow, late);
  OPAL_FileStringAttr("/x", &a, &out.ds, 1);
  EXPECT_EQ(out.str(), local(late));
  set(&a.writeHigh, &a.writeLow, late);
  set(&a.createHigh, &a.createLow, early);
  // The times have changed places, which shows that the later one is chosen and not always the
  // same field.
  OPAL_FileStringAttr("/x", &a, &out.ds, 1);
  EXPECT_EQ(out.str(), local(late));
  // Column 7 gives the same text as column 1.
  OPAL_FileStringAttr("/x", &a, &out.ds, 7);
  EXPECT_EQ(out.str(), local(late));
}

// ---- Changing the file system --------------------------------------------------

TEST_F(OpalFileTest, MakeDirMakesEveryLevelAndMapsErrors) {
  std::string abc = Path("a/b/c");
  EXPECT_EQ(FileMakeDir(abc.c_str()), 0);
  for (const char *level : {"a", "a/b", "a/b/c"})
    EXPECT_EQ(FileTestType(Path(level).c_str()), 2) << level;
  EXPECT_EQ(FileMakeDir(abc.c_str()), KXe_ALREADYREGISTERED);
  // Doubled and trailing slashes add no empty levels.
  EXPECT_EQ(FileMakeDir((Path("x//y/") + "/").c_str()), 0);
  EXPECT_EQ(FileTestType(Path("x/y").c_str()), 2);
  // The root exists already, yet this is a success, unlike the repeated call for a/b/c.
  EXPECT_EQ(FileMakeDir("/"), 0);

  WriteWholeFile(Path("file"), "f");
  // A plain file in the middle of the path gives a code of its own, whether one or more levels are
  // missing below it.
  EXPECT_EQ(FileMakeDir(Path("file/sub").c_str()), KXe_BADARG);
  EXPECT_EQ(FileMakeDir(Path("file/sub/deeper").c_str()), KXe_BADARG);
  EXPECT_EQ(FileMakeDir(""), KXe_NOTFOUND);
  EXPECT_EQ(FileMakeDir(nullptr), KXe_NOTFOUND);
  EXPECT_EQ(FileMakeDir("/proc/orvan-no-such/x"), KXe_NOTFOUND);  // procfs: ENOENT
  if (access("/sys", F_OK) == 0) {
    EXPECT_EQ(FileMakeDir("/sys/orvan-denied"), (KxResult)0x80000009u);  // EPERM or EACCES
  }
  // Any other failure is a failure, not a success.
  EXPECT_EQ(FileMakeDir(Path(std::string(300, 'n').c_str()).c_str()), KXe_FAILED);
  // Here the path as a whole is too long, while above it was a single name of 300 letters; both
  // give the general failure code.
  EXPECT_EQ(FileMakeDir(std::string(PATH_MAX + 10, 'p').c_str()), KXe_FAILED);

  // A relative path starts in the current folder.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  KxResult r = FileMakeDir("rel/one");
  // The current folder belongs to the whole process, so it is restored before the result is
  // checked; a failed check then cannot disturb later tests.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(FileTestType(Path("rel/one").c_str()), 2);
}

TEST_F(OpalFileTest, DirDeleteRemovesOnlyTmpEntriesAndNeverFollowsLinks) {
  // Outside the folder: a file and a folder that links point at.
  ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
  WriteWholeFile(Path("outside/target.tmp"), "precious");
  ASSERT_EQ(mkdir(Path("outside/deep.tmp").c_str(), 0755), 0);
  WriteWholeFile(Path("outside/deep.tmp/z.tmp"), "precious too");

  ASSERT_EQ(mkdir(Path("work").c_str(), 0755), 0);
  WriteWholeFile(Path("work/a.tmp"), "a");
  WriteWholeFile(Path("work/b.tmp"), "b");
  // A real folder with a .tmp name is entered and emptied, then removed too.
  ASSERT_EQ(mkdir(Path("work/slot.tmp").c_str(), 0755), 0);
  WriteWholeFile(Path("work/slot.tmp/c.tmp"), "c");
  ASSERT_EQ(symlink(Path("outside/target.tmp").c_str(), Path("work/x.tmp").c_str()), 0);
  // A link to a folder is the critical case: entering it would delete z.tmp outside the work
  // folder.
  ASSERT_EQ(symlink(Path("outside/deep.tmp").c_str(), Path("work/y.tmp").c_str()), 0);

  // Once everything in it is gone, the folder itself is removed as well and the result is 1.
  EXPECT_EQ(DirDelete(Path("work").c_str()), 1);
  EXPECT_EQ(FileTestType(Path("work").c_str()), 0);
  EXPECT_EQ(ReadWholeFile(Path("outside/target.tmp")), "precious");
  EXPECT_EQ(ReadWholeFile(Path("outside/deep.tmp/z.tmp")), "precious too");

  // Other entries stay, and so does the folder.
  ASSERT_EQ(mkdir(Path("mixed").c_str(), 0755), 0);
  WriteWholeFile(Path("mixed/keep.txt"), "k");
  // The name ends in .tmp but begins with a dot, and such entries are left alone.
  WriteWholeFile(Path("mixed/.dot.tmp"), "d");
  WriteWholeFile(Path("mixed/go.tmp"), "g");
  // The result is 0 because entries remain, although go.tmp has been deleted.
  EXPECT_EQ(DirDelete(Path("mixed").c_str()), 0);
  EXPECT_EQ(FileTestType(Path("mixed/go.tmp").c_str()), 0);
  EXPECT_EQ(FileTestType(Path("mixed/keep.txt").c_str()), 1);
  EXPECT_EQ(FileTestType(Path("mixed/.dot.tmp").c_str()), 1);

  // Nothing to clean: 1, and the folder stays.
  ASSERT_EQ(mkdir(Path("empty").c_str(), 0755), 0);
  EXPECT_EQ(DirDelete(Path("empty").c_str()), 1);
  EXPECT_EQ(FileTestType(Path("empty").c_str()), 2);
  // A folder that does not exist counts as already cleaned.
  EXPECT_EQ(DirDelete(Path("missing").c_str()), 1);
}

TEST_F(OpalFileTest, DeleteRenameAndCopy) {
  WriteWholeFile(Path("f"), "data");
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  WriteWholeFile(Path("d/inner"), "i");
  ASSERT_EQ(symlink(Path("d").c_str(), Path("dlink").c_str()), 0);
  EXPECT_EQ(FileDelete(Path("dlink").c_str()), 1);  // the link, not the folder
  EXPECT_EQ(ReadWholeFile(Path("d/inner")), "i");
  EXPECT_EQ(FileDelete(Path("d").c_str()), 0);      // not empty
  EXPECT_EQ(FileDelete(Path("d/inner").c_str()), 1);
  // The same call removes files and folders, but a folder only when it is empty, as the refusal
  // above shows.
  EXPECT_EQ(FileDelete(Path("d").c_str()), 1);
  EXPECT_EQ(FileDelete(Path("missing").c_str()), 0);

  // Copy keeps the bytes and the last-write time; no overwrite means no overwrite.
  ASSERT_EQ(system(("touch -m -d '2001-02-03 04:05:06.789' '" + Path("f") + "'").c_str()), 0);
  EXPECT_EQ(FileMakeCopy(Path("f").c_str(), Path("g").c_str(), 0), 1);
  EXPECT_EQ(ReadWholeFile(Path("g")), "data");
  // The source's time is long past and has a fraction of a second, so neither a fresh time nor one
  // cut to whole seconds would match.
  EXPECT_EQ(StatOracle(Path("g"), false).write, StatOracle(Path("f"), false).write);
  // The old content is longer than the new, so an overwrite that did not shorten the file would
  // leave "datar and longer".
  WriteWholeFile(Path("h"), "older and longer");
  EXPECT_EQ(FileMakeCopy(Path("f").c_str(), Path("h").c_str(), 0), 0);
  EXPECT_EQ(ReadWholeFile(Path("h")), "older and longer");
  EXPECT_EQ(FileMakeCopy(Path("f").c_str(), Path("h").c_str(), 1), 1);
  EXPECT_EQ(ReadWholeFile(Path("h")), "data");
  ASSERT_EQ(symlink(Path("made-by-link").c_str(), Path("dangling").c_str()), 0);
  // A dangling link counts as an existing target. Without overwrite the copy is refused, and no
  // file may be created through the link.
  EXPECT_EQ(FileMakeCopy(Path("f").c_str(), Path("dangling").c_str(), 0), 0);
  EXPECT_EQ(FileTestType(Path("made-by-link").c_str()), 0);
  // A copy onto itself loses nothing.
  EXPECT_EQ(FileMakeCopy(Path("f").c_str(), Path("f").c_str(), 1), 0);
  EXPECT_EQ(ReadWholeFile(Path("f")), "data");
  EXPECT_EQ(FileMakeCopy(Path("missing").c_str(), Path("m2").c_str(), 1), 0);
  // A copy that fails for want of a source must not leave an empty target behind.
  EXPECT_EQ(FileTestType(Path("m2").c_str()), 0);

  // Rename replaces an existing target.
  WriteWholeFile(Path("new"), "replaced");
  EXPECT_EQ(FileRename(Path("g").c_str(), Path("new").c_str()), 1);
  EXPECT_EQ(ReadWholeFile(Path("new")), "data");
  EXPECT_EQ(FileTestType(Path("g").c_str()), 0);
  EXPECT_EQ(FileRename(Path("g").c_str(), Path("again").c_str()), 0);
}

// Temporary files to rename over a target: new and empty, beside the target,
// never a file that was there (even one of the name a fixed scheme would
// pick), each call another; the target's permissions, or a new file's.
TEST_F(OpalFileTest, TemporaryFilesBesideATargetAreNew) {
  // The mask can be read only by setting it, so the second call puts the old value back at once.
  mode_t mask = umask(022);
  umask(mask);
  std::string target = Path("x.tga");
  WriteWholeFile(target + ".tmp", "the user's own");
  DString name;
  DStringInit(&name);
  std::set<std::string> names;
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(FileMakeTemporary(target.c_str(), &name), 1);
    std::string made = DStringString(&name);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(made.rfind(target + ".", 0), 0u) << made;
    EXPECT_EQ(made.size(), target.size() + 11) << made;  // ".XXXXXX.tmp"
    EXPECT_EQ(made.substr(made.size() - 4), ".tmp");
    EXPECT_EQ(ReadWholeFile(made), "") << made;
    // The expected mode is what an ordinary new file would get: with a mask of 022, 0666 becomes
    // 0644 and stat prints "644".
    EXPECT_EQ(RunCommand("stat -c %a '" + made + "'"), (std::ostringstream() << std::oct << (0666 & ~mask)).str() + "\n");
    names.insert(made);
  }
  EXPECT_EQ(names.size(), 50u);
  EXPECT_EQ(ReadWholeFile(target + ".tmp"), "the user's own");
  // The fifty new files and the user's own x.tga.tmp make 51.
  EXPECT_EQ(TemporariesBeside(target).size(), 51u);
  // The permissions of an existing target.
  WriteWholeFile(target, "old");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(FileMakeTemporary(target.c_str(), &name), 1);
  EXPECT_EQ(RunCommand("stat -c %a '" + std::string(DStringString(&name)) + "'"), "640\n");
  // No folder to make it in.
  EXPECT_EQ(FileMakeTemporary(Path("no/such/x.tga").c_str(), &name), 0);
  // On failure the name is emptied, so the one from the previous call cannot be mistaken for a new
  // file.
  EXPECT_STREQ(DStringString(&name), "");
  EXPECT_EQ(FileMakeTemporary("", &name), 0);
  DStringFree(&name);
}

TEST_F(OpalFileTest, RenameAcrossFileSystemsCopies) {
  struct stat shm, tmp;
  // Only between two file systems does the system's rename refuse, which is what forces the copy;
  // with one device the test would prove nothing.
  if (stat("/dev/shm", &shm) != 0 || stat(dir_.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  // The process id keeps test runs at the same time from sharing a file.
  std::string from = "/dev/shm/orvan-rename-" + std::to_string(getpid());
  WriteWholeFile(from, "moving");
  ASSERT_EQ(system(("touch -m -d '2002-03-04 05:06:07' '" + from + "'").c_str()), 0);
  // Read before the move, because the source is gone afterwards.
  uint64_t written = StatOracle(from, false).write;
  EXPECT_EQ(FileRename(from.c_str(), Path("moved").c_str()), 1);
  EXPECT_EQ(FileTestType(from.c_str()), 0);
  EXPECT_EQ(ReadWholeFile(Path("moved")), "moving");
  EXPECT_EQ(StatOracle(Path("moved"), false).write, written);
  // This file lies outside the scratch folder, so it is removed here in case the rename left it
  // behind.
  unlink(from.c_str());
}

TEST_F(OpalFileTest, HiddenFollowsTheLeadingDotAndNothingIsRenamed) {
  WriteWholeFile(Path(".h"), "h");
  WriteWholeFile(Path("v"), "v");
  EXPECT_EQ(FileSetHidden(Path("missing").c_str(), 1), -1);
  EXPECT_EQ(FileSetHidden(Path(".h").c_str(), 1), 2);
  // Hiding a file would need a new name with a dot, so the request has no effect and gives 0; only
  // a name that has the dot already gives 2.
  EXPECT_EQ(FileSetHidden(Path("v").c_str(), 1), 0);
  EXPECT_EQ(FileSetHidden(Path("v").c_str(), 0), 0);
  EXPECT_EQ(FileSetHidden(Path(".h").c_str(), 0), 0);
  EXPECT_EQ(ReadWholeFile(Path(".h")), "h");
  EXPECT_EQ(ReadWholeFile(Path("v")), "v");
  // Nothing is checked here except that the call returns.
  MacSetFileType(Path("v").c_str(), 0x54455854u, 0x3f3f3f3fu);
}

// ---- Starting programs --------------------------------------------------------

// Writes its words NUL-separated to $1, and beside it (in $1.info) its
// process id, session id, where its standard output goes and whether
// descriptor 77 is open.
const char *kArgvScript =
    "#!/bin/sh\n"
    "out=$1\n"
    "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.part\"\n"
    "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
    "fd77=closed; [ -e /proc/$$/fd/77 ] && fd77=open\n"
    "echo \"$$ $sid $(readlink /proc/$$/fd/1) $fd77\" > \"$out.info\"\n"
    "mv \"$out.part\" \"$out\"\n";

class ExecuteTest : public OpalFileTest {
 protected:
  void SetUp() override {
    OpalFileTest::SetUp();
    MakeExecutable(Path("argv.sh"), kArgvScript);
  }
  // Runs the script through FileExecute with extra words; its words and info.
  void Run(const char *program, const std::vector<std::string> &extra, int visible,
           std::vector<std::string> *words, std::string *info) {
    std::string out = Path("out");
    // A file left from an earlier run would end the wait at once and give the old words.
    unlink(out.c_str());
    std::vector<const char *> list = {program, out.c_str()};
    // The loop takes references because the list keeps pointers into the strings; copies would be
    // gone before FileExecute reads them.
    for (const std::string &w : extra)
      list.push_back(w.c_str());
    list.push_back(nullptr);
    ASSERT_EQ(FileExecute(list.data(), visible), 1);
    // The script writes the info file before it renames the word file, so both are complete once
    // this one appears.
    ASSERT_TRUE(WaitForFile(out));
    *words = SplitWords(ReadWholeFile(out));
    *info = ReadWholeFile(out + ".info");
  }
};

TEST_F(ExecuteTest, WordsArriveVerbatim) {
  std::vector<std::string> extra = {
      "with space", "dq\"uote", "sq'uote", "$(id)", "`id`", "back\\slash\\", "\\\"", "",
      "tab\tand\nnewline", "*", "-n", "a\" \"b", "; touch " + Path("injected"),
      "$(touch " + Path("injected") + ")",
  };
  // A descriptor without close-on-exec must not reach the program.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // The duplicate made by dup2 has no close-on-exec flag, so a started program would inherit it
  // unless it is closed on the way.
  ASSERT_EQ(dup2(fd, 77), 77);
  close(fd);
  for (int visible : {0, 1}) {
    std::vector<std::string> words;
    std::string info;
    Run(Path("argv.sh").c_str(), extra, visible, &words, &info);
    // The script records only its arguments, so the list begins with the output path and not with
    // the program.
    std::vector<std::string> expected = {Path("out")};
    expected.insert(expected.end(), extra.begin(), extra.end());
    EXPECT_EQ(words, expected) << "visible " << visible;

    std::istringstream in(info);
    long pid = 0, sid = 0;
    std::string stdoutTarget, fd77;
    in >> pid >> sid >> stdoutTarget >> fd77;
    EXPECT_EQ(fd77, "closed");
    // This file could appear only if a shell had interpreted one of the words.
    EXPECT_EQ(access(Path("injected").c_str(), F_OK), -1);
    if (visible) {
      // A visible program stays in the caller's session; a hidden one leads a new session, where
      // session id and process id are equal.
      EXPECT_EQ(sid, (long)getsid(0));
    } else {
      EXPECT_EQ(sid, pid) << "a session of its own";
      EXPECT_EQ(stdoutTarget, "/dev/null");
    }
  }
  close(77);
}

TEST_F(ExecuteTest, ProgramFoundThroughPathOrAlias) {
  std::string bin = Path("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  MakeExecutable(bin + "/orvan-argv", kArgvScript);
  std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
  // The new folder comes first, and the old search path stays behind it because the script itself
  // needs cut, readlink and mv.
  setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
  std::vector<std::string> words;
  std::string info;
  Run("orvan-argv", {"x y"}, 0, &words, &info);
  // Fatal assertions inside Run leave only Run, so the search path is restored even when the start
  // fails.
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(words, (std::vector<std::string>{Path("out"), "x y"}));

  ASSERT_EQ(NFileStartup(), 1);  // the alias clients
  // The temporary folder is set to the scratch folder, so "temp:argv.sh" resolves to the script
  // installed by SetUp.
  FileSetSystemPath(SYSPATH_TEMP, dir_.path().c_str());
  ASSERT_STREQ(FileSystemPath(SYSPATH_TEMP), dir_.path().c_str());
  Run("temp:argv.sh", {"aliased"}, 0, &words, &info);
  NFileShutdown();
  EXPECT_EQ(words, (std::vector<std::string>{Path("out"), "aliased"}));
}

TEST_F(ExecuteTest, RefusalsAndTheFailureLine) {
  EXPECT_EQ(FileExecute(nullptr, 0), 0);
  const char *none[] = {nullptr};
  EXPECT_EQ(FileExecute(none, 0), 0);

  std::string script = Path("argv.sh"), out = Path("out");
  std::vector<const char *> list(129, "w");
  list[0] = script.c_str();
  list[1] = out.c_str();
  list.push_back(nullptr);  // 129 words
  // The limit is 128 words with the program included, so 129 are refused before anything starts.
  EXPECT_EQ(FileExecute(list.data(), 0), 0);
  list[128] = nullptr;      // 128 words
  EXPECT_EQ(FileExecute(list.data(), 0), 1);
  ASSERT_TRUE(WaitForFile(out));
  // The script does not record its own name, so 128 words leave 127.
  EXPECT_EQ(SplitWords(ReadWholeFile(out)).size(), 127u);

  DbCapture capture(2);
  std::string missing = Path("no-such-program");
  const char *words[] = {missing.c_str(), "a", nullptr};
  // A program that cannot be started is reported to the caller as 0. The 2 in the message below is
  // ENOENT, no such file.
  EXPECT_EQ(FileExecute(words, 1), 0);
  EXPECT_TRUE(capture.contains("FileExecute() call to CreateProcess() failed with error code 2\n"))
      << capture.text();
}

// A stand-in for xdg-open that records its words.
class DesktopTest : public OpalFileTest {
 protected:
  void SetUp() override {
    OpalFileTest::SetUp();
    std::string bin = Path("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    // The script writes under another name and renames at the end, so a waiting test cannot read
    // half a list.
    MakeExecutable(bin + "/xdg-open",
                   "#!/bin/sh\n"
                   "printf '%s\\0' \"$@\" > \"" + Path("opened.part") + "\"\n"
                   "mv \"" + Path("opened.part") + "\" \"" + Path("opened") + "\"\n");
    savedPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + savedPath_).c_str(), 1);
  }
  // The environment belongs to the whole process, so the search path is put back for the tests
  // that follow.
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  // The one address xdg-open got, and the path it decodes to (Python's
  // URL parser as the oracle).
  std::string Opened(std::string *decoded) {
    std::string file = Path("opened");
    EXPECT_TRUE(WaitForFile(file));
    std::vector<std::string> words = SplitWords(ReadWholeFile(file));
    // Removed so that the next call waits for a new file and does not read this address again.
    unlink(file.c_str());
    EXPECT_EQ(words.size(), 1u);
    if (words.size() != 1)
      return "";
    // The parts come back as scheme|host|path. A local file has an empty host, which is why the
    // expected texts begin with "file||".
    std::string d = RunCommand(
        "/usr/bin/python3 -c 'import sys, urllib.parse as u; p = u.urlparse(sys.argv[1]); "
        "sys.stdout.write(p.scheme + \"|\" + p.netloc + \"|\" + u.unquote(p.path))' '" +
        words[0] + "'");
    *decoded = d;
    return words[0];
  }
  std::string savedPath_;
};

TEST_F(DesktopTest, RevealOpensTheContainingFolderAndOpenTheFile) {
  ASSERT_EQ(mkdir(Path("dir with space").c_str(), 0755), 0);
  // Each odd character would damage an unescaped address: # and ? would end the path, and a
  // literal %20 would decode to a space unless its percent sign is sent as %25.
  std::string file = Path("dir with space/f%20 #1?.txt");
  WriteWholeFile(file, "x");

  std::string decoded;
  EXPECT_EQ(FileOpenWithDefaultApp(file.c_str()), 1);
  std::string address = Opened(&decoded);
  EXPECT_EQ(address.rfind("file:///", 0), 0u) << address;
  EXPECT_EQ(address.find(' '), std::string::npos) << address;
  EXPECT_EQ(decoded, "file||" + file);

  EXPECT_EQ(FileRevealInFileViewer(file.c_str()), 1);
  Opened(&decoded);
  // Only the folder is opened; the file name does not appear in the address.
  EXPECT_EQ(decoded, "file||" + Path("dir with space"));

  EXPECT_EQ(FileRevealInFileViewer("/top"), 1);
  EXPECT_EQ(Opened(&decoded), "file:///");

  EXPECT_EQ(FileOpenWithDefaultApp(""), 0);
  EXPECT_EQ(FileOpenWithDefaultApp("project:x"), 0);  // no project folder
}

}  // namespace
