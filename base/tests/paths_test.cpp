// Path texts: one table of splitting, extension, parent, mirror and list
// cases; parents of absolute paths and absolute forms against Python's
// posixpath; filters and the process-wide substitution tables.
#include <velmont/base/paths.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "basesupport.h"

namespace {

using namespace Velmont::Base;

// Each table row gives an input and its exact expected output, and every check prints the path so
// that a failing row can be found.
TEST(PathText, SplitsDirectoryAndExtension) {
  const struct {
    // The separator or drive colon stays with the folder, so "C:b.txt" splits into "C:" and
    // "b.txt". A bare "b.txt" comes back whole as the folder, with an empty file.
    const char *path, *folder, *file;
  } dirs[] = {
      {"C:/a/b.txt", "C:/a/", "b.txt"},
      {"C:\\a\\b.txt", "C:\\a\\", "b.txt"},
      {"C:b.txt", "C:", "b.txt"},
      {"b.txt", "b.txt", ""},
      {"/a/b/", "/a/b/", ""},
      {"", "", ""},
  };
  for (const auto &c : dirs) {
    // Both outputs start as "x", so an output left unwritten cannot pass for an expected empty
    // string.
    std::string folder = "x", file = "x";
    SplitDirectory(c.path, &folder, &file);
    EXPECT_EQ(folder, c.folder) << c.path;
    EXPECT_EQ(file, c.file) << c.path;
    // Either output may be null when the caller wants only the other half.
    SplitDirectory(c.path, nullptr, &file);
    SplitDirectory(c.path, &folder, nullptr);
  }
  const struct {
    // The extension keeps its dot, and only the last dot counts. A dot that opens the name,
    // whether at the start of the text or after "/", "\\" or ":", begins no extension, while the
    // closing dot of "a." is one by itself.
    const char *path, *base, *extension;
  } exts[] = {
      {"a.b.c", "a.b", ".c"},     {".hidden", ".hidden", ""},
      {"dir/.hidden", "dir/.hidden", ""},
      {"dir\\.hidden", "dir\\.hidden", ""},
      {"C:.x", "C:.x", ""},       {"dir.d/file", "dir.d/file", ""},
      {"a", "a", ""},             {"a.", "a", "."},
      {"/x/y.tar.gz", "/x/y.tar", ".gz"},
  };
  for (const auto &c : exts) {
    std::string base = "x", extension = "x";
    SplitExtension(c.path, &base, &extension);
    EXPECT_EQ(base, c.base) << c.path;
    EXPECT_EQ(extension, c.extension) << c.path;
  }
  const struct {
    const char *path;
    // GetExtension follows other rules than SplitExtension: "dir/.x" does have the extension ".x",
    // and a backslash does not end the search, so "d.1\\file" gives ".1\\file". With the mark '#',
    // even a leading mark counts.
    char mark;
    const char *extension;
  } marks[] = {
      {"a.txt", '.', ".txt"},       {".txt", '.', ""},   {"..x", '.', ""},
      {"dir/.x", '.', ".x"},        {"d.1\\file", '.', ".1\\file"},
      {"d.1/file", '.', ""},        {"a", '.', ""},      {"a#b#c", '#', "#c"},
      {"#b", '#', "#b"},
  };
  for (const auto &c : marks)
    EXPECT_EQ(GetExtension(c.path, c.mark), c.extension) << c.path;
  EXPECT_EQ(GetDriveAndDirectory("C:/a/b.txt"), "C:/a/");
  // Here a bare name has no folder, unlike in SplitDirectory, which returns it as the folder.
  EXPECT_EQ(GetDriveAndDirectory("b.txt"), "");
}

TEST(PathText, ParentsWalkUpToTheirRoot) {
  const struct {
    const char *path;
    // Level 0, like a negative level, is the path's own folder, and rooted paths stop at their
    // root. A relative path goes on with "../" once its folders are used up: "a/b/c" has two, so 2
    // levels give "" and 5 give three "../". A bare name gives "" for 1 level and "../" for 2.
    // "//srv/" is a root, but "//srv" without its final slash lies in "/".
    int levels;
    const char *parent;
  } cases[] = {
      {"C:/a/b/c.txt", 0, "C:/a/b/"},  {"C:/a/b/c.txt", 1, "C:/a/"},
      {"C:/a/b/c.txt", 2, "C:/"},      {"C:/a/b/c.txt", 3, "C:/"},
      {"C:/a/b/c.txt", 5, "C:/"},      {"C:\\a\\b\\c.txt", 1, "C:\\a/"},
      {"C:/", 1, "C:/"},               {"C:x", 1, "C:"},
      {"a/b/c", 2, ""},                {"a/b/c", 3, "../"},
      {"a/b/c", 5, "../../../"},       {"b.txt", 1, ""},
      {"b.txt", 2, "../"},             {"/a/b", 1, "/"},
      {"/a/b", 5, "/"},                {"\\a\\b", 1, "\\"},
      {"//srv/share/f", 1, "//srv/"},  {"//srv/", 1, "//srv/"},
      {"\\\\srv\\", 1, "\\\\srv\\"},   {"//srv", 1, "/"},
      {"/\\x", 1, "/"},                {"/tmp/x:y/z", 1, "/tmp/"},
      {"", 1, ""},                     {"", 0, ""},
      {"/usr/lib/x", 1, "/usr/"},      {"/usr/lib/x", -1, "/usr/lib/"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ParentPath(c.path, c.levels), c.parent) << c.path << " " << c.levels;
}

// For absolute paths with single separators, n levels up is n + 1 applications
// of posixpath.dirname, with a final "/".
TEST(PathText, ParentsOfAbsolutePathsMatchPosixpath) {
  // The fixed seed makes every run test the same 60 paths.
  std::mt19937 random(7);
  // No name holds a slash, backslash, colon or newline, and none is "." or "..", so each stays one
  // plain component and each path one line of input.
  const char *names[] = {"a", "bb", "c.d", "e f", ".g", "h..", "-"};
  std::string list;
  std::vector<std::string> paths;
  for (int i = 0; i < 60; i++) {
    std::string p;
    int depth = 1 + static_cast<int>(random() % 5);
    for (int k = 0; k < depth; k++)
      p += std::string("/") + names[random() % 7];
    // With a final slash the first dirname only takes that slash off: "/a/" becomes "/a", which is
    // printed as "/a/", the folder itself.
    if (random() % 4 == 0)
      p += "/";
    paths.push_back(p);
    list += p + "\n";
  }
  // The script prints six lines for each path, levels 0 to 5, in input order. For "/a/bb" level 0
  // gives "/a/" and level 1 gives "/", where dirname then stays. The endswith test keeps the root
  // from being printed as "//".
  std::string out = RunPython(R"(
import posixpath, sys
for p in sys.stdin.read().split('\n')[:-1]:
    for levels in range(6):
        d = p
        for _ in range(levels + 1):
            d = posixpath.dirname(d)
        print(d if d.endswith('/') else d + '/')
)",
                              list);
  std::vector<std::string> expected = Lines(out);
  // This has to stop the test, because the loop below would index past the end if Python printed
  // too little.
  ASSERT_EQ(expected.size(), paths.size() * 6);
  for (size_t i = 0; i < paths.size(); i++) {
    // Path i owns entries 6i to 6i + 5, so path 2 at level 3 is compared with entry 15.
    for (int levels = 0; levels < 6; levels++)
      EXPECT_EQ(ParentPath(paths[i], levels), expected[i * 6 + levels])
          << paths[i] << " " << levels;
  }
}

TEST(PathText, AbsoluteFormsMatchPosixpath) {
  const char *paths[] = {"a/b/../c", "./x", "/a/./b/", "..", "/../x", "a//b", "/", "x/..",
                         "../../y/./z/"};
  std::string list;
  for (const char *p : paths)
    list += std::string(p) + "\n";
  // The relative rows depend on the current folder, which the Python process inherits from this
  // one, so both sides resolve them against the same place.
  std::vector<std::string> expected = Lines(RunPython(R"(
import os, sys
for p in sys.stdin.read().split('\n')[:-1]:
    print(os.path.abspath(p))
)",
                                                        list));
  ASSERT_EQ(expected.size(), std::size(paths));
  for (size_t i = 0; i < std::size(paths); i++)
    EXPECT_EQ(GetAbsolutePath(paths[i]), expected[i]) << paths[i];
  // The empty path is kept out of the table because os.path.abspath turns it into the current
  // folder, while here it must stay empty.
  EXPECT_EQ(GetAbsolutePath(""), "");
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(GetCurrentFolder(), cwd);
  // The changes to TMPDIR are made in child processes, so later tests keep their environment. The
  // folder comes back in absolute form, without "/./" and the final slash.
  RunInChild({{"TMPDIR", "/var/./tmp/"}}, [] { EXPECT_EQ(GetTempFolder(), "/var/tmp"); });
  RunInChild({{"TMPDIR", nullptr}}, [] { EXPECT_EQ(GetTempFolder(), "/tmp"); });
}

TEST(PathText, MirrorsListsAndSeparators) {
  const struct {
    // Colons and leading separators become "_", one for each character, so "\\\\srv\\s" turns into
    // "__srv/s" below the root. Later separators become "/". An empty root still gets its joining
    // slash.
    const char *root, *path, *mirrored;
  } mirrors[] = {
      {"C:/cache", "D:\\x\\y", "C:/cache/D_/x/y"},
      {"C:/cache", "\\\\srv\\s", "C:/cache/__srv/s"},
      {"/var/cache", "/home/u/f:g", "/var/cache/_home/u/f_g"},
      {"", "x", "/x"},
  };
  for (const auto &c : mirrors) {
    std::string result;
    EXPECT_TRUE(MirrorPath(c.root, c.path, result)) << c.path;
    EXPECT_EQ(result, c.mirrored);
  }
  std::string kept = "kept";
  EXPECT_FALSE(MirrorPath("/r", "", kept));
  // "/r" and the joining slash take 3 characters. PATH_MAX - 4 more make PATH_MAX - 1, which
  // leaves room for a terminating null; one character more is refused.
  EXPECT_FALSE(MirrorPath("/r", std::string(PATH_MAX - 3, 'x'), kept));
  EXPECT_TRUE(MirrorPath("/r", std::string(PATH_MAX - 4, 'x'), kept));

  const struct {
    const char *text;
    // A semicolon ends an item rather than separating two: "a;" is one item, ";" is one empty item
    // and "" is none.
    std::vector<std::string> items;
  } lists[] = {
      {"a;;b", {"a", "", "b"}}, {"a;", {"a"}}, {"", {}}, {";", {""}}, {"a;b;", {"a", "b"}},
  };
  for (const auto &c : lists) {
    // The entry already present shows that SplitPathList appends to the vector instead of
    // replacing its contents.
    std::vector<std::string> items = {"before"};
    SplitPathList(c.text, items);
    std::vector<std::string> expected = {"before"};
    expected.insert(expected.end(), c.items.begin(), c.items.end());
    EXPECT_EQ(items, expected) << c.text;
  }

  // The byte 0xC9 lies outside ASCII and must pass through every conversion unchanged, also
  // through NormalizePath, which lowers the letters C and A.
  std::string s = "C:\\A/b\\\xC9";
  ToForwardSlashes(s);
  EXPECT_EQ(s, "C:/A/b/\xC9");
  ToBackslashes(s);
  EXPECT_EQ(s, "C:\\A\\b\\\xC9");
  NormalizePath(s);
  EXPECT_EQ(s, "c:/a/b/\xC9");
  char buffer[] = "a/b\\c";
  ToBackslashesInPlace(buffer);
  EXPECT_STREQ(buffer, "a\\b\\c");
  ToForwardSlashesInPlace(buffer);
  EXPECT_STREQ(buffer, "a/b/c");
  // Only the first 3 characters are reversed, so "a/b/c" becomes "b/a/c".
  ReverseChars(buffer, 3);
  EXPECT_STREQ(buffer, "b/a/c");
}

// Counts the calls of all three filters below; a test sets it to 0 before the calls it wants to
// count.
int gCalls;
bool RejectAll(const std::string &) {
  gCalls++;
  return false;
}
bool AcceptAll(const std::string &) {
  gCalls++;
  return true;
}
bool NoTmp(const std::string &path) {
  gCalls++;
  // compare clamps the range to the path's length, so a shorter path such as "/tmp" itself is
  // accepted.
  return path.compare(0, 5, "/tmp/") != 0;
}

TEST(PathFilters, EveryFilterMustAccept) {
  AddPathFilter(NoTmp);
  // Adding the same filter again must have no effect: the count of 2 below is one call of NoTmp
  // and one of AcceptAll.
  AddPathFilter(NoTmp);
  AddPathFilter(AcceptAll);
  gCalls = 0;
  EXPECT_TRUE(PassesPathFilters("/home/x"));
  EXPECT_EQ(gCalls, 2);
  EXPECT_FALSE(PassesPathFilters("/tmp/x"));
  AddPathFilter(RejectAll);
  // An empty path passes even while RejectAll is registered.
  EXPECT_TRUE(PassesPathFilters(""));
  EXPECT_FALSE(PassesPathFilters("/home/x"));
  RemovePathFilter(RejectAll);
  // Removing a filter that is no longer registered is allowed.
  RemovePathFilter(RejectAll);
  EXPECT_TRUE(PassesPathFilters("/home/x"));
  RemovePathFilter(NoTmp);
  RemovePathFilter(AcceptAll);
  // The filters are process-wide, so the test takes out all it added. A count of 0 proves the list
  // empty, and that one removal was enough for NoTmp, which was added twice.
  gCalls = 0;
  EXPECT_TRUE(PassesPathFilters("/tmp/x"));
  EXPECT_EQ(gCalls, 0);
}

// The main table only grows, so this runs in a child process.
TEST(PathSubstitutions, MainTableFirstThenFallback) {
  RunInChild({}, [] {
    EXPECT_EQ(TranslatePath("/mnt/x/f"), "/mnt/x/f");
    AddPathSubstitution("X:", "/mnt/x", "");
    EXPECT_EQ(TranslatePath("/mnt/x/f"), "X:/f");
    AddPathSubstitution("Y:", "/mnt/y", "/alt/y");
    // The empty second prefix of "X:" must match nothing, or this path would come out under "X:".
    EXPECT_EQ(TranslatePath("/alt/y/g"), "Y:/g");
    EXPECT_EQ(TranslatePath("/mnt/y/g"), "Y:/g");
    // A failed ASSERT leaves only this lambda, before the index below is used; RunInChild still
    // reports the failure.
    ASSERT_EQ(GetPathSubstitutions().size(), 2u);
    EXPECT_EQ(GetPathSubstitutions()[1].secondPrefix, "/alt/y");

    SetFallbackPathSubstitutions({{"F:", "/srv", ""}, {"G:", "/srv/deep", ""}});
    EXPECT_EQ(TranslatePath("/srv/deep/h"), "F:/deep/h");  // first entry wins
    EXPECT_EQ(TranslatePath("/mnt/x/srv"), "X:/srv");       // main table changed it
    EXPECT_EQ(TranslatePath("/other"), "/other");
    EXPECT_EQ(GetFallbackPathSubstitutions().size(), 2u);
    // Each call replaces the whole fallback table, so an empty list clears it.
    SetFallbackPathSubstitutions({});
    EXPECT_EQ(TranslatePath("/srv/deep/h"), "/srv/deep/h");

    std::string p = "/a/b";
    // An empty prefix or one found only later in the path is refused, and p must stay "/a/b" for
    // the third call to succeed.
    EXPECT_FALSE(ReplacePathPrefix(p, "", "Z:"));
    EXPECT_FALSE(ReplacePathPrefix(p, "/b", "Z:"));
    EXPECT_TRUE(ReplacePathPrefix(p, "/a", "Z:"));
    EXPECT_EQ(p, "Z:/b");
  });
}

}  // namespace
