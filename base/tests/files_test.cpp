// Files and folders: listings, searches, globs and scans of a fixture tree
// (with links to an outside file, to a folder and to nothing) against
// Python's os and fnmatch; folder creation and tree removal checked with
// os.stat; queries, joins, natural order and the UTF-16 holder.
#include <velmont/base/files.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "basesupport.h"
#include "testfiles.h"

namespace {

using namespace Velmont::Base;

// root/ a.txt b.TXT .txt c.tar.gz sub/{d.txt, deep/e.txt} .dot/f.txt
// e.txt/ (a folder) and the links file-link (to outside.txt), dir-link (to
// sub) and dangling; outside.txt lies beside root.
class FileTree : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so a test may change or remove this tree
  // without disturbing the others.
  void SetUp() override {
    root_ = scratch_.Path("root");
    // Parents come before their children because mkdir makes a single level; the empty string
    // stands for root itself.
    for (const char *d : {"", "/sub", "/sub/deep", "/.dot", "/e.txt"})
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0) << d;
    for (const char *f : {"/a.txt", "/b.TXT", "/.txt", "/c.tar.gz", "/sub/d.txt",
                          "/sub/deep/e.txt", "/.dot/f.txt"})
      WriteWholeFile(root_ + f, "x");
    // Seven bytes against the one byte of the files in the tree, so a size query shows whether it
    // followed file-link.
    WriteWholeFile(scratch_.Path("outside.txt"), "outside");
    ASSERT_EQ(symlink(scratch_.Path("outside.txt").c_str(), (root_ + "/file-link").c_str()), 0);
    // A relative link target is resolved from the folder that holds the link, so "sub" means
    // root/sub wherever the test runs.
    ASSERT_EQ(symlink("sub", (root_ + "/dir-link").c_str()), 0);
    ASSERT_EQ(symlink("missing", (root_ + "/dangling").c_str()), 0);
  }

  // The lines a Python program prints about root (given as its input).
  std::vector<std::string> Oracle(const char *script) { return Lines(RunPython(script, root_)); }

  ScratchDir scratch_{"basefiles"};
  std::string root_;
};

TEST_F(FileTree, ListingMatchesScandirWithoutFollowingLinks) {
  // The entry already there shows that ListDirectory appends to the vectors it is given; it is
  // skipped again before the comparison.
  std::vector<std::string> files = {"kept"}, folders;
  EXPECT_TRUE(ListDirectory(root_, files, folders, kListFiles | kListFolders));
  std::vector<std::string> mine(files.begin() + 1, files.end());
  std::vector<std::string> listed;
  for (const std::string &f : mine)
    listed.push_back("F " + f);
  for (const std::string &d : folders)
    listed.push_back("D " + d);
  // Nothing is sorted on either side: both lists keep the order in which the system returns the
  // entries, so the order is compared as well. Files come first and folders second to match the
  // tags built above.
  std::vector<std::string> expected = Oracle(R"(
import os, sys
entries = list(os.scandir(sys.stdin.read()))
for e in entries:
    if not e.is_dir(follow_symlinks=False): print('F ' + e.name)
for e in entries:
    if e.is_dir(follow_symlinks=False): print('D ' + e.name)
)");
  EXPECT_EQ(listed, expected);

  std::vector<std::string> onlyFiles, onlyFolders, none;
  ListFiles(root_, onlyFiles);
  // The narrower listings must give the same names in the same order as the combined one.
  EXPECT_EQ(onlyFiles, mine);
  ListDirectory(root_, none, onlyFolders, kListFolders);
  EXPECT_EQ(onlyFolders, folders);
  EXPECT_TRUE(none.empty());
  std::vector<std::string> entries;
  EXPECT_TRUE(ListEntries(root_, entries));
  EXPECT_EQ(entries.size(), mine.size() + folders.size());
  std::vector<std::string> a, b;
  // A folder that does not exist counts as an empty one here: the call succeeds and adds nothing.
  EXPECT_TRUE(ListFilesAndDirectories(root_ + "/missing", a, b));
  EXPECT_TRUE(a.empty() && b.empty());
}

// os.walk puts a link to a folder among the folders (without entering it);
// this layer lists every link as a file.
const char *kWalk = R"(
import os, sys
top, ext, skip = sys.stdin.read().split('\n')
for root, dirs, files in os.walk(top):
    if skip == '1':
        dirs[:] = [d for d in dirs if not d.startswith('.') or os.path.islink(os.path.join(root, d))]
    names = files + [d for d in dirs if os.path.islink(os.path.join(root, d))]
    for n in names:
        if ext == '' or os.path.splitext(n)[1] == ext:
            print(os.path.join(root, n))
)";

TEST_F(FileTree, CollectedFilesMatchOsWalk) {
  // An empty extension takes every file. The comparison respects case, so .txt passes over b.TXT,
  // and the extension starts at the last dot, so c.tar.gz is found as .gz.
  const struct {
    const char *extension;
    bool skipDot;
  } cases[] = {{".txt", false}, {".txt", true}, {"", false}, {".gz", false}, {".TXT", true}};
  for (const auto &c : cases) {
    std::set<std::string> results;
    EXPECT_TRUE(CollectFiles(root_, results, c.extension, true, c.skipDot, nullptr));
    // The script expects three lines: the top folder, the extension and the skip flag as 1 or 0.
    std::vector<std::string> lines = Lines(RunPython(
        kWalk, root_ + "\n" + c.extension + "\n" + (c.skipDot ? "1" : "0")));
    EXPECT_EQ(results, std::set<std::string>(lines.begin(), lines.end()))
        << c.extension << " " << c.skipDot;
  }
  std::set<std::string> flat;
  EXPECT_TRUE(CollectFiles(root_ + "/", flat, ".txt", false, false, nullptr));
  // The trailing "/" on the folder is not doubled in the results. Of the entries in root just
  // a.txt qualifies: e.txt is a folder, the name .txt is all stem and no extension, and sub is not
  // entered without recursion.
  EXPECT_EQ(flat, std::set<std::string>({root_ + "/a.txt"}));
}

// Stops once the walk has seen two folders.
class StopAfterTwo : public CollectFilesStop {
 public:
  // Besides counting, it checks that the walk passes on the extension and the recursion flag it
  // was called with.
  bool ShouldStop(const std::set<std::string> &, const std::string &extension,
                  bool recurse) override {
    EXPECT_EQ(extension, ".txt");
    EXPECT_TRUE(recurse);
    // The first two questions raise the count to 1 and 2 and let the walk go on; the third makes
    // it 3 and stops it.
    return ++asked > 2;
  }
  int asked = 0;
};

TEST_F(FileTree, CollectingStopsWhenAsked) {
  StopAfterTwo stop;
  std::set<std::string> results;
  EXPECT_FALSE(CollectFiles(root_, results, ".txt", true, false, &stop));
  // The walk records the stop in the object itself, so a stop object that has fired ends later
  // walks at once too.
  EXPECT_TRUE(stop.stopped);
  EXPECT_EQ(stop.asked, 3);
  EXPECT_FALSE(CollectFiles(root_, results, ".txt", true, false, &stop));
  EXPECT_EQ(stop.asked, 3);  // stopped: not asked again
}

TEST_F(FileTree, GlobMatchesFnmatchOverTheListing) {
  // The wildcards also take names that begin with a dot, as fnmatch does and a shell does not.
  // os.listdir leaves out "." and "..", so the script adds them before filtering.
  for (const char *pattern : {"*", "*.txt", "?.txt", "[ab]*", ".*", "*link", "nothing*"}) {
    std::vector<std::string> paths;
    Glob(root_ + "/" + pattern, paths);
    // Glob promises no order here, so both sides are sorted before they are compared.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> expected = Lines(RunPython(R"(
import fnmatch, os, sys
top, pattern = sys.stdin.read().split('\n')
for n in sorted(fnmatch.filter(os.listdir(top) + ['.', '..'], pattern)):
    print(top + '/' + n)
)",
                                                        root_ + "\n" + pattern));
    EXPECT_EQ(paths, expected) << pattern;
  }
  char cwd[PATH_MAX];
  // The current folder belongs to the whole process and must be put back for the tests that
  // follow.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  std::vector<std::string> here;
  Glob("?.txt", here);
  std::sort(here.begin(), here.end());
  // A pattern without a folder gives bare names. Folders match as well as files, hence e.txt.
  EXPECT_EQ(here, std::vector<std::string>({"a.txt", "e.txt"}));
  // Unlike ListDirectory, GlobInFolders empties its output first, so the stale entry must be gone
  // afterwards.
  std::vector<std::string> both = {"stale"};
  // One folder is given with a trailing "/" and one without; both results carry a single
  // separator.
  GlobInFolders("*.txt", {root_, root_ + "/sub/"}, both);
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, std::vector<std::string>(
                      {root_ + "/.txt", root_ + "/a.txt", root_ + "/e.txt", root_ + "/sub/d.txt"}));
  std::vector<const char *> folders = {"sub", "missing"};
  GlobInFolders("d.*", folders, both);
  // The folder that is missing adds nothing and does not end the search, and a relative folder
  // stays relative in the result.
  EXPECT_EQ(both, std::vector<std::string>({"sub/d.txt"}));
  ASSERT_EQ(chdir(cwd), 0);
}

// Names of several UTF-8 characters: "?" stands for one character, as in
// Python's fnmatch over the names Python decodes.
TEST(FileGlob, WildcardsMatchWholeCharacters) {
  ScratchDir dir("baseglob");
  // Two literals are split because a hex escape takes in as many hex digits as follow: without the
  // break, the b after \xA9 would become part of the number.
  const char *names[] = {"\xC3\xA9", "\xC3\xA9.txt", "e.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt",
                         "\xF0\x9F\x98\x80" "x", "ab.txt", "a\xC3\xA9" "b"};
  for (const char *name : names)
    WriteWholeFile(dir.Path(name), "");
  for (const char *pattern : {"?", "?.txt", "??.txt", "??", "a?b", "[\xC3\xA9]*", "[!e]*.txt", "*\xC3\xA9*",
                              "?x", "[a-z].txt"}) {
    std::vector<std::string> paths;
    Glob(dir.path() + "/" + pattern, paths);
    std::sort(paths.begin(), paths.end());
    // Python sorts by the encoded bytes because std::sort compares std::string byte by byte.
    std::vector<std::string> expected = Lines(RunPython(R"(
import fnmatch, os, sys
top, pattern = sys.stdin.read().split('\n')
for n in sorted(fnmatch.filter(os.listdir(top) + ['.', '..'], pattern), key=os.fsencode):
    print(top + '/' + n)
)",
                                                        dir.path() + "\n" + pattern));
    EXPECT_EQ(paths, expected) << pattern;
  }
}

// A scan filter: a nonzero result keeps the name. It drops "." and ".." along with .txt and .dot.
int NoDots(const char *name) {
  return name[0] != '.';
}

TEST_F(FileTree, ScanListsSortedNamesWithDotEntries) {
  char **list = nullptr;
  // The comparison receives the names themselves, so strcmp can be passed directly.
  int count = ScanDirectory(root_, &list, nullptr, strcmp);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < count; i++)
    names.push_back(list[i]);
  // The array has one slot more than the count, and it holds null.
  EXPECT_EQ(list[count], nullptr);
  EXPECT_EQ(names, Oracle("import os, sys\nfor n in sorted(os.listdir(sys.stdin.read()) + ['.', '..']): print(n)"));
  // The caller owns the result: each name is a separate allocation and so is the array, and all
  // are released with free.
  for (int i = 0; i < count; i++)
    free(list[i]);
  free(list);

  count = ScanDirectory(root_, &list, NoDots, nullptr);
  // Left after the filter are a.txt, b.TXT, c.tar.gz, e.txt, sub, file-link, dir-link and
  // dangling.
  EXPECT_EQ(count, 8);
  for (int i = 0; i < count; i++)
    free(list[i]);
  free(list);

  EXPECT_EQ(ScanDirectory(root_ + "/missing", &list, nullptr, nullptr), 0);
  // The variable still held the pointer freed above, so null here shows that a scan of a missing
  // folder resets it.
  EXPECT_EQ(list, nullptr);
}

// 100 entries: the array grows past its first 32 and 64 slots.
TEST(FileScan, GrowsPastItsFirstBlocks) {
  ScratchDir dir("basescan");
  // 98 files together with "." and ".." make the 100 entries.
  for (int i = 0; i < 98; i++)
    WriteWholeFile(dir.Path(("f" + std::to_string(i)).c_str()), "");
  char **list = nullptr;
  // Natural order puts file number n at index n + 2, after the two dot entries. Plain strcmp would
  // place f10 before f2.
  int count = ScanDirectory(dir.path(), &list, nullptr, [](const char *a, const char *b) {
    return NaturalCompare(a, b, false);
  });
  ASSERT_EQ(count, 100);
  EXPECT_STREQ(list[0], ".");
  EXPECT_STREQ(list[2], "f0");
  EXPECT_STREQ(list[11], "f9");
  EXPECT_STREQ(list[12], "f10");
  EXPECT_STREQ(list[99], "f97");
  EXPECT_EQ(list[100], nullptr);
  for (int i = 0; i < count; i++)
    free(list[i]);
  free(list);
}

TEST_F(FileTree, FindsRegularFilesDepthFirst) {
  std::string found;
  EXPECT_TRUE(FindFileRecursive(root_, "e.txt", found));
  EXPECT_EQ(found, root_ + "/sub/deep/e.txt");  // the folder e.txt is no match
  EXPECT_TRUE(FindFileRecursive(root_ + "/", "a.txt", found));
  EXPECT_EQ(found, root_ + "/a.txt");
  found = "kept";
  // The name exists beside root but not inside it, and the link that leads to it bears another
  // name.
  EXPECT_FALSE(FindFileRecursive(root_, "outside.txt", found));
  EXPECT_FALSE(FindFileRecursive(root_, "dangling", found));
  // A search that fails leaves the output as it was.
  EXPECT_EQ(found, "kept");
}

TEST_F(FileTree, QueriesFollowLinks) {
  // The size of a folder depends on the file system, so that column is checked just for the other
  // rows. A dangling link answers like a missing path, because there is nothing at its end.
  const struct {
    std::string path;
    bool exists, folder;
    int32_t size;
  } cases[] = {
      {"", false, false, 0},
      {root_ + "/a.txt", true, false, 1},
      {root_ + "/sub", true, true, 0},
      {root_ + "/dir-link", true, true, 0},
      {root_ + "/file-link", true, false, 7},
      {root_ + "/dangling", false, false, 0},
      {root_ + "/missing", false, false, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(PathExists(c.path), c.exists) << c.path;
    EXPECT_EQ(IsDirectory(c.path), c.folder) << c.path;
    // The 0x8000 query must hold exactly for the paths that exist and are no folders, links
    // included, since they count as what they lead to.
    EXPECT_EQ(HasFileType(c.path, 0x8000), c.exists && !c.folder) << c.path;
    if (!c.folder) {
      EXPECT_EQ(FileSize(c.path), c.size) << c.path;
    }
  }
  struct stat st;
  // StatFile follows the convention of stat, 0 for success and -1 for failure, while StatFileUtf8
  // returns true for success.
  EXPECT_EQ(StatFile(root_ + "/file-link", st), 0);
  EXPECT_EQ(st.st_size, 7);
  EXPECT_TRUE(StatFileUtf8(root_ + "/a.txt", st));
  EXPECT_FALSE(StatFileUtf8(root_ + "/missing", st));
}

// A size beyond 32 bits is a failure, as a 32-bit size query reports it.
TEST(FileQueries, SizesBeyondThirtyTwoBitsFail) {
  ScratchDir dir("basesize");
  std::string fits = dir.Path("fits"), big = dir.Path("big");
  // The comma expression creates the empty file before truncate stretches it, so no two gigabytes
  // are written. 2147483647 is the largest size that fits; the second file is one byte longer.
  ASSERT_EQ(truncate((WriteWholeFile(fits, ""), fits).c_str(), INT32_MAX), 0);
  ASSERT_EQ(truncate((WriteWholeFile(big, ""), big).c_str(), 1LL << 31), 0);
  EXPECT_EQ(FileSize(fits), INT32_MAX);
  // A failed size query returns 0, which is also the size of an empty file.
  EXPECT_EQ(FileSize(big), 0);
  struct stat st;
  EXPECT_EQ(StatFile(big, st), -1);
}

// The mask drops the file type bits and keeps the permissions. The result includes the newline of
// print, as the expected texts do.
std::string ModeOf(const std::string &path) {
  return RunPython("import os, sys\nprint(oct(os.stat(sys.stdin.read()).st_mode & 0o7777))", path);
}

TEST(FileChanges, CreatesMissingFoldersPrivately) {
  ScratchDir dir("basemkdir");
  std::string t = dir.Path("t");
  ASSERT_TRUE(MakeDirectory(t));
  // MakeDirectory makes one level and fails on a folder that exists, while CreateDirectories below
  // accepts one.
  EXPECT_FALSE(MakeDirectory(t));
  EXPECT_TRUE(CreateDirectories(t + "/a/b", 0600));
  EXPECT_TRUE(IsDirectory(t + "/a/b"));
  // The folders come out as 0700 although 0600 was passed; without the execute bit the owner could
  // not enter a to make b.
  EXPECT_EQ(ModeOf(t + "/a"), "0o700\n");
  EXPECT_EQ(ModeOf(t + "/a/b"), "0o700\n");
  EXPECT_TRUE(CreateDirectories(t + "/a/b", 0600));   // nothing missing
  EXPECT_TRUE(CreateDirectories(t + "\\a\\c", 0600));  // "\" read as "/"
  EXPECT_TRUE(IsDirectory(t + "/a/c"));
  // An empty path has nothing to create and counts as done.
  EXPECT_TRUE(CreateDirectories("", 0));

  WriteWholeFile(t + "/file", "x");
  // A file in the place of a folder is refused, both as the last part and on the way to it.
  EXPECT_FALSE(CreateDirectories(t + "/file", 0));
  EXPECT_FALSE(CreateDirectories(t + "/file/below", 0));

  // Relative paths, against the current folder; a drive that does not exist
  // ends the walk.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(t.c_str()), 0);
  EXPECT_TRUE(CreateDirectories("x/y", 0));
  EXPECT_TRUE(IsDirectory("x/y"));
  EXPECT_FALSE(CreateDirectories("C:/q", 0));
  // The failed call must not leave a folder literally named "C:" in the current one, where that is
  // an ordinary name.
  EXPECT_FALSE(PathExists("C:"));
  ASSERT_EQ(chdir(cwd), 0);
}

// Paths whose parts repeat separators, stay in place (".") or step back
// (".."), with several levels missing: the folders made are those
// os.makedirs makes for the same path, and both refuse a path through a file.
TEST(FileChanges, CreatesWhatMakedirsCreates) {
  ScratchDir dir("basemakedirs");
  const char *paths[] = {"a/../b", "a/./c", "a//z", "p/q/../../r/s", "m/./n//o/", "u\\v/./w", "f/x", "g/h/.."};
  std::string input = dir.path();
  for (size_t i = 0; i < sizeof paths / sizeof paths[0]; i++) {
    // The script looks for the same ours0, ours1 and so on, so the two spellings have to change
    // together.
    const std::string ours = dir.Path(("ours" + std::to_string(i)).c_str());
    ASSERT_TRUE(MakeDirectory(ours));
    // The path f/x runs into this file, which makes it the case that both sides must refuse.
    WriteWholeFile(ours + "/f", "a file");
    const bool made = CreateDirectories(ours + "/" + paths[i], 0);
    input += "\n" + std::string(paths[i]) + "\t" + (made ? "made" : "refused");
  }
  // Python makes the same paths beside ours and prints both trees.
  std::vector<std::string> out = Lines(RunPython(R"(
import os, sys
lines = sys.stdin.read().split('\n')
top = lines[0]
def tree(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, ds, fs in os.walk(root) for n in ds)
for i, line in enumerate(lines[1:]):
    path, made = line.split('\t')
    theirs = os.path.join(top, 'theirs%d' % i)
    os.mkdir(theirs)
    open(os.path.join(theirs, 'f'), 'w').close()
    try:
        os.makedirs(os.path.join(theirs, path.replace('\\', '/')), exist_ok=True)
        verdict = 'made'
    except OSError:
        verdict = 'refused'
    ours = os.path.join(top, 'ours%d' % i)
    print(path, made == verdict, tree(ours) == tree(theirs), tree(ours))
)",
                                                 input));
  // Without this check, a script that stopped early would pass with the few lines it had printed.
  ASSERT_EQ(out.size(), sizeof paths / sizeof paths[0]);
  for (const std::string &line : out)
    EXPECT_NE(line.find(" True True "), std::string::npos) << line;
}

// Deeper than any path the system takes: 1,500 levels of "level" (9,000
// bytes of path), made and checked by Python through folder descriptors.
TEST(FileChanges, RemovesATreeDeeperThanThePathLimit) {
  ScratchDir dir("basedeep");
  const std::string top = dir.Path("deep");
  // One script serves both calls: with "make" it builds the tree first, and with another word it
  // just reports whether top exists. Each child is opened before its parent is closed, so few
  // descriptors are open however deep it goes. Levels 0, 100 and so on up to 1400 get a file, and
  // level 700 a link to "/".
  const std::string script = R"(
import os, sys
top, what = sys.stdin.read().split('\n')
if what == 'make':
    os.mkdir(top)
    fd = os.open(top, os.O_RDONLY)
    for i in range(1500):
        os.mkdir('level', dir_fd=fd)
        if i % 100 == 0:
            open('file', 'w', opener=lambda p, f: os.open(p, f, dir_fd=fd)).close()
        if i == 700:
            os.symlink('/', 'root-link', dir_fd=fd)
        child = os.open('level', os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = child
    os.close(fd)
print(os.path.lexists(top))
)";
  ASSERT_EQ(RunPython(script, top + "\nmake"), "True\n");
  EXPECT_TRUE(RemoveDirectoryTree(top));
  EXPECT_EQ(RunPython(script, top + "\ncheck"), "False\n");
  EXPECT_TRUE(IsDirectory("/")) << "the link was removed, not followed";
}

TEST_F(FileTree, TreeRemovalLeavesLinkTargets) {
  EXPECT_TRUE(RemoveDirectoryTree(root_));
  EXPECT_FALSE(PathExists(root_));
  // The tree held a link to this file; removing the link must leave the file and its content
  // alone.
  EXPECT_EQ(ReadWholeFile(scratch_.Path("outside.txt")), "outside");
  // The tree is gone by now, and a missing tree is a failure rather than a success with nothing to
  // do.
  EXPECT_FALSE(RemoveDirectoryTree(root_));
  EXPECT_FALSE(RemoveDirectoryTree(""));
}

TEST_F(FileTree, FileRemovalAndModes) {
  // Removes the link itself; the check after it shows that the target keeps its content.
  EXPECT_TRUE(RemoveFile(root_ + "/file-link"));
  EXPECT_EQ(ReadWholeFile(scratch_.Path("outside.txt")), "outside");
  EXPECT_FALSE(RemoveFile(root_ + "/e.txt"));  // a folder
  EXPECT_TRUE(IsDirectory(root_ + "/e.txt"));
  EXPECT_FALSE(RemoveFile(root_ + "/missing"));
  EXPECT_TRUE(ChangeMode(root_ + "/a.txt", 0640));
  EXPECT_EQ(ModeOf(root_ + "/a.txt"), "0o640\n");
  EXPECT_FALSE(ChangeMode(root_ + "/missing", 0640));
  EXPECT_TRUE(IsWritable(root_ + "/a.txt"));
  EXPECT_FALSE(IsWritable(root_ + "/missing"));
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_TRUE(ChangeDirectory(root_ + "/sub"));
  // The bare name resolves just from inside sub, which shows that the current folder really
  // changed.
  EXPECT_TRUE(PathExists("d.txt"));
  EXPECT_FALSE(ChangeDirectory(root_ + "/missing"));
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(FileJoins, JoinAndSeparators) {
  // "/" alone counts as an existing separator, so a folder ending in "\" still gets one. An empty
  // folder adds none, since "/f.txt" would point to the root.
  const struct {
    const char *folder, *name, *joined;
  } joins[] = {
      {"C:/dir/", "f.txt", "C:/dir/f.txt"}, {"C:/dir", "f.txt", "C:/dir/f.txt"},
      {"C:/dir\\", "f.txt", "C:/dir\\/f.txt"}, {"", "f.txt", "f.txt"},
      {"/", "f", "/f"}, {"a", "", "a/"},
  };
  for (const auto &c : joins)
    EXPECT_EQ(JoinPath(c.folder, c.name), c.joined) << c.folder;
  EXPECT_EQ(JoinPathWith("a", "b", "\\"), "a\\b");
  EXPECT_EQ(JoinPathWith("a\\", "b", "\\"), "a\\b");
  // The ending is compared with the separator that was passed, so "a/" does not count as ended
  // when that is "\". For "//" the whole string must be there: "a/" ends in one slash, gets two
  // more and becomes "a///b".
  EXPECT_EQ(JoinPathWith("a/", "b", "\\"), "a/\\b");
  EXPECT_EQ(JoinPathWith("", "b", "\\"), "b");
  EXPECT_EQ(JoinPathWith("a/", "b", "//"), "a///b");
  EXPECT_EQ(AppendPathSeparator("C:/dir\\"), "C:/dir\\/");
  EXPECT_EQ(AppendPathSeparator("a/"), "a/");
  EXPECT_EQ(AppendPathSeparator(""), "");
}

// Comparison results have a meaningful sign but no fixed size; this reduces them to -1, 0 or 1.
int Sign(int v) {
  return (v > 0) - (v < 0);
}

TEST(FileNames, NaturalOrder) {
  // With the flag set, text decides before numbers: a10b precedes a9c because b precedes c.
  // Without it, 10 against 9 decides. Equal numbers are ordered by their leading zeros, fewer
  // first. Letters compare without case at first, so B follows a, and lower case goes first
  // between equal letters. The byte \xC9 sorts after e, so bytes count as unsigned.
  const struct {
    const char *a, *b;
    bool tieBreak;
    int sign;
  } cases[] = {
      {"file9", "file10", false, -1}, {"file10", "file9", false, 1},
      {"a10b", "a9c", true, -1},      {"a10b", "a9c", false, 1},
      {"a", "A", false, -1},          {"A", "a", true, 1},
      {"007", "7", false, 1},         {"x2y", "x02y", false, -1},
      {"abc", "abc", false, 0},       {"", "", true, 0},
      {"a1", "a1b", false, -1},       {"img12", "img12", false, 0},
      {"v1.10", "v1.9", false, 1},    {"B", "a", false, 1},
      {"\xC9", "e", false, 1},        {"x123", "x124", false, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Sign(NaturalCompare(c.a, c.b, c.tieBreak)), c.sign)
        << c.a << " " << c.b << " " << c.tieBreak;

  // Reversing the arguments reverses the order.
  std::mt19937 random(3);
  // Few characters, picked so that case, leading zeros and digits next to text meet often in
  // strings of up to five. The fixed seed repeats the same pairs in each run, and % 7 leaves out
  // the closing null.
  const char alphabet[] = "aA01 9.";
  for (int i = 0; i < 2000; i++) {
    std::string a, b;
    for (int k = random() % 6; k > 0; k--)
      a += alphabet[random() % 7];
    for (int k = random() % 6; k > 0; k--)
      b += alphabet[random() % 7];
    for (bool tie : {false, true})
      EXPECT_EQ(Sign(NaturalCompare(a.c_str(), b.c_str(), tie)),
                -Sign(NaturalCompare(b.c_str(), a.c_str(), tie)))
          << a << "|" << b;
  }
}

// Random bytes and the ill-formed forms that matter (overlong, surrogate,
// beyond U+10FFFF, cut short), decoded by Python with replacement.
TEST(FileNames, Utf16HolderMatchesPythonsDecoder) {
  // The text with a null inside needs its length spelled out, or it would end after the a.
  std::vector<std::string> texts = {
      "plain", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
      "\xF4\x90\x80\x80", "\xE2\x82", "\xF0\x9F\x98", "\x80\xBF", "\xFF", std::string("a\0b", 3),
      ""};
  std::mt19937 random(11);
  for (int i = 0; i < 200; i++) {
    std::string t;
    // About a third of the bytes are ASCII and the rest lie from 0x80 to 0xFF, so broken sequences
    // are common next to valid characters.
    for (int k = random() % 12; k > 0; k--)
      t += static_cast<char>(random() % 3 == 0 ? random() % 0x80 : 0x80 + random() % 0x80);
    texts.push_back(t);
  }
  std::string input;
  // The bytes travel as hex because they may contain newlines and are often not valid UTF-8. An
  // empty text becomes an empty line, so the script drops just the piece after the last newline.
  for (const std::string &t : texts) {
    for (unsigned char c : t)
      input += "0123456789abcdef"[c >> 4], input += "0123456789abcdef"[c & 15];
    input += "\n";
  }
  std::vector<std::string> expected = Lines(RunPython(R"(
import sys
for line in sys.stdin.read().split('\n')[:-1]:
    print(bytes.fromhex(line).decode('utf-8', 'replace').encode('utf-16-le').hex())
)",
                                                      input));
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++) {
    Utf8ToWide wide(texts[i]);
    std::string hex;
    for (size_t k = 0; k < wide.size(); k++) {
      char16_t u = wide.c_str()[k];
      // The low byte goes first, as in utf-16-le. U+1F600 becomes the pair D83D DE00 and prints as
      // 3dd800de.
      for (unsigned byte : {unsigned(u & 0xFF), unsigned(u >> 8)})
        hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
    }
    EXPECT_EQ(hex, expected[i]) << i;
    // The unit just past size() is a terminating zero that the size does not count.
    EXPECT_EQ(wide.c_str()[wide.size()], 0);
  }
}

TEST(FileNames, LocalCodePageCopyIsCut) {
  char out[4];
  // The return value is the length the whole text needs, even when the copy is cut: four bytes
  // hold "abc" and the terminator, yet the result is 6. A null buffer of size 0 therefore just
  // measures.
  EXPECT_EQ(fl_utf8to_mb("abcdef", 6, out, sizeof out), 6u);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(fl_utf8to_mb("ab", 2, out, sizeof out), 2u);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(fl_utf8to_mb("ab", 2, nullptr, 0), 2u);
}

}  // namespace
