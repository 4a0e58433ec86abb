// File names, sequences and path aliases on the Linux path forms:
// splitting, composing, extensions, folder tests, unique names, tile
// numbers, dates, numbered sequences (against Python's formatting), and
// the alias clients with their user aliases.
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/syspath.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "faultinject.h"
#include "testfiles.h"

namespace {

// Fixture of the tests below: each starts the file-name unit afresh, so aliases left by one test
// cannot reach the next. A failed start is fatal and skips the test body, while TearDown still
// runs.
class AFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCkptBlock();
    ASSERT_EQ(NFileStartup(), 1);
  }
  void TearDown() override { NFileShutdown(); }
};

// Lets a null result and an empty one compare as different texts, and keeps null away from
// std::string, which must not be built from it.
std::string Text(const char *text) { return text ? text : "(null)"; }

// Ties a DString to a C++ scope, so that it is freed even when a failed ASSERT leaves the test
// early.
struct TestDS {
  DString ds;
  TestDS() { DStringInit(&ds); }
  ~TestDS() { DStringFree(&ds); }
  std::string str() const { return DStringString(&ds); }
};

// The name is what follows the last slash, and the folder loses that slash unless it is the root:
// "/f" gives "f" and "/". A colon ends the folder just for a known alias, so "temp:f" splits and
// "odd:name" stays whole.
TEST_F(AFileTest, SplitIntoNameAndFolder) {
  struct Case {
    const char *path, *name, *folder;
  } cases[] = {
      {"/a/b.txt", "b.txt", "/a"},
      {"/f", "f", "/"},
      {"/", "", "/"},
      {"/a/b/", "", "/a/b"},
      {"a/b", "b", "a"},
      {"name", "name", ""},
      {"", "", ""},
      {"temp:f", "f", "temp:"},
      {"TEMP:f", "f", "TEMP:"},
      {"temp:", "", "temp:"},
      {"temp:a/b", "b", "temp:a"},
      {"temp:/b", "b", "temp:/"},            // the root, as "temp:/b" resolves
      {"odd:name", "odd:name", ""},          // not an alias: a Linux name
      {"/dir/odd:name", "odd:name", "/dir"},
      {"/d/caf\xc3\xa9", "caf\xc3\xa9", "/d"},
  };
  // Each case goes through the DString form and the fixed-buffer form, which must agree.
  for (const Case &c : cases) {
    TestDS name, folder;
    FileParseNameDS(c.path, &name.ds, &folder.ds);
    EXPECT_EQ(name.str(), c.name) << c.path;
    EXPECT_EQ(folder.str(), c.folder) << c.path;

    char nameBuffer[PATH_MAX], folderBuffer[PATH_MAX];
    FileParseName(c.path, nameBuffer, folderBuffer);
    EXPECT_STREQ(nameBuffer, c.name) << c.path;
    EXPECT_STREQ(folderBuffer, c.folder) << c.path;
    FileParseName(c.path, nullptr, folderBuffer);
    EXPECT_STREQ(folderBuffer, c.folder) << c.path;

    // The path may be an output's own text.
    DStringSet(&folder.ds, c.path);
    // Here the path points into the folder output, so both parts must be taken from it before that
    // text is replaced. The next call does the same with the name output and a null folder.
    FileParseNameDS(DStringString(&folder.ds), &name.ds, &folder.ds);
    EXPECT_EQ(name.str(), c.name) << c.path;
    EXPECT_EQ(folder.str(), c.folder) << c.path;
    DStringSet(&name.ds, c.path);
    FileParseNameDS(DStringString(&name.ds), &name.ds, nullptr);
    EXPECT_EQ(name.str(), c.name) << c.path;
  }

  TestDS name;
  FileParseNameDS(nullptr, &name.ds, nullptr);
  EXPECT_EQ(name.str(), "");
  // PATH_MAX characters need one byte more for the terminator, so this path is just too long. Both
  // buffers must come back empty and not keep "old".
  std::string longPath(PATH_MAX, 'x');
  char nameBuffer[PATH_MAX] = "old", folderBuffer[PATH_MAX] = "old";
  FileParseName(longPath.c_str(), nameBuffer, folderBuffer);
  EXPECT_STREQ(nameBuffer, "");
  EXPECT_STREQ(folderBuffer, "");
}

// Code 1 means the name was put below the folder, even an empty or null one. Code 0 means one
// input alone is the result: an absolute name, or the folder when there is no name. A known alias
// such as "temp:" takes no slash, while "odd:" is an ordinary folder and gets one.
TEST_F(AFileTest, ComposeBelowFolder) {
  struct Case {
    const char *name, *folder, *result;
    int32_t code;
  } cases[] = {
      {"b/c.txt", "/a", "/a/b/c.txt", 1},
      {"b", "/a/", "/a/b", 1},
      {"b", "/", "/b", 1},
      {"b", "", "b", 1},
      {"b", nullptr, "b", 1},
      {"b", "temp:", "temp:b", 1},
      {"b", "odd:", "odd:/b", 1},
      {"/abs", "/a", "/abs", 0},
      {"", "/a", "/a", 0},
      {nullptr, "/a", "/a", 0},
  };
  for (const Case &c : cases) {
    TestDS out;
    EXPECT_EQ(FilePathComposeDS(&out.ds, c.name, c.folder), c.code) << c.name;
    EXPECT_EQ(out.str(), c.result);
    char buffer[PATH_MAX];
    EXPECT_EQ(FilePathCompose(buffer, c.name, c.folder), c.code) << c.name;
    EXPECT_STREQ(buffer, c.result);
  }
  // Folder and name may be the output's own text.
  TestDS out;
  DStringSet(&out.ds, "/base");
  EXPECT_EQ(FilePathComposeDS(&out.ds, "x", DStringString(&out.ds)), 1);
  EXPECT_EQ(out.str(), "/base/x");
  // The + 1 skips the leading slash of "/base/x". With it the name would be absolute and would be
  // returned alone, with code 0.
  EXPECT_EQ(FilePathComposeDS(&out.ds, DStringString(&out.ds) + 1, "/top"), 1);
  EXPECT_EQ(out.str(), "/top/base/x");

  // A result that does not fit is refused.
  std::string name(PATH_MAX - 3, 'n');
  char buffer[PATH_MAX];
  // The folder's 3 characters, a slash and PATH_MAX - 3 more make PATH_MAX + 1, which cannot fit.
  // Below "/" the same name makes PATH_MAX - 2 characters, which fit with their terminator.
  EXPECT_EQ(FilePathCompose(buffer, name.c_str(), "/ab"), -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(FilePathCompose(buffer, name.c_str(), "/"), 1);
}

// Runs inside a checkpoint frame, where the failure is raised and not returned. The part after the
// alias alone has 16 characters, so 8 bytes are too few wherever "temp:" points.
void ResolveIntoShortBuffer(void *) {
  char small[8];
  NFileToLocalAlias(small, sizeof small, "temp:long/enough/path");
}

// Engine code that raises: no objects with destructors here.
void ResolveOverlongWithoutLength(void *) {
  static char buffer[PATH_MAX], path[PATH_MAX + 1];
  // The array is static and so starts zeroed. Filling PATH_MAX of its PATH_MAX + 1 bytes leaves
  // the last one as the terminator, and the text is one character too long for the buffer.
  memset(path, 'q', PATH_MAX);
  NFileToLocalAlias(buffer, 0, path);
}

TEST_F(AFileTest, AliasesResolveThroughSystemPaths) {
  ScratchDir dir("afile");
  FileSetSystemPath(SYSPATH_TEMP, dir.path().c_str());
  ASSERT_STREQ(FileSystemPath(SYSPATH_TEMP), dir.path().c_str());
  const std::string t = dir.path();
  struct Case {
    const char *neutral;
    std::string local;
  } cases[] = {
      {"temp:", t},
      {"temp:a/b", t + "/a/b"},
      {"TEMP:a", t + "/a"},
      {"temp:/abs/x", "/abs/x"},
      {"odd:a", "odd:a"},
      {"/plain/x", "/plain/x"},
      {"rel/x", "rel/x"},
      {"project:x", ""},  // no project folder: nothing
  };
  // Each name is resolved twice, with the real size and with 0, which stands for PATH_MAX bytes.
  // Success returns the caller's own buffer.
  for (const Case &c : cases) {
    char buffer[PATH_MAX];
    EXPECT_EQ(NFileToLocalAlias(buffer, sizeof buffer, c.neutral), buffer);
    EXPECT_EQ(std::string(buffer), c.local) << c.neutral;
    EXPECT_EQ(NFileToLocalAlias(buffer, 0, c.neutral), buffer);  // PATH_MAX bytes
    EXPECT_EQ(std::string(buffer), c.local) << c.neutral;
  }

  // Too short a buffer raises into the caller's frame, and returns null
  // with the buffer emptied where there is none.
  EXPECT_EQ(RunInCkptFrame(ResolveIntoShortBuffer, nullptr), KXe_SHORTBUFFER);
  EXPECT_EQ(RunInCkptFrame(ResolveOverlongWithoutLength, nullptr), KXe_SHORTBUFFER);
  char small[4] = "old";
  EXPECT_EQ(NFileToLocalAlias(small, sizeof small, "temp:x"), nullptr);
  EXPECT_STREQ(small, "");
  char exact[8];
  // Seven characters and the terminator fill the 8 bytes exactly, so a size check that is off by
  // one would refuse this text.
  EXPECT_EQ(NFileToLocalAlias(exact, sizeof exact, "1234567"), exact);
  EXPECT_STREQ(exact, "1234567");
  FileSetSystemPath(SYSPATH_TEMP, "");
}

// Where this program lies, as readlink and dirname say.
std::string ProgramFolder() {
  // The process number is spelled out because "/proc/self" would name the readlink process and not
  // this program.
  std::string exe = RunCommand("readlink /proc/" + std::to_string(getpid()) + "/exe");
  // The command's output ends in a newline, which is cut off before the path is quoted for the
  // next command. The quotes keep a path with spaces one argument.
  std::string folder = RunCommand("dirname '" + exe.substr(0, exe.size() - 1) + "'");
  return folder.substr(0, folder.size() - 1);
}

// Resolves through the DString form. A null answer is recorded as a failure together with the
// path, but the test goes on with whatever text there is.
std::string Local(const char *path) {
  TestDS out;
  EXPECT_NE(NFileToLocalAliasDS(&out.ds, path), nullptr) << path;
  return out.str();
}

// An application's aliases, offered at priority 10.
const char *gAppFolder = nullptr;
// A client offers its names by passing each to match with a folder, and hands back the first
// non-null answer. "nofolder" is offered with a null folder to show that such an offer does not
// end the search.
const char *AppAliases(PathAliasMatchFunc match, void *data, int32_t) {
  const char *found = match(data, "shots", gAppFolder);
  return found ? found : match(data, "nofolder", nullptr);
}
const char *LateAliases(PathAliasMatchFunc match, void *data, int32_t) {
  return match(data, "late", "/late");
}

TEST_F(AFileTest, ResourceAliasPlainColonsAndUserAliases) {
  const std::string program = ProgramFolder();
  // Fatal, because the expected paths below are built from this folder.
  ASSERT_EQ(Text(FileSystemPath(SYSPATH_PROGRAM)), program);
  EXPECT_EQ(Local("resource:x/y.txt"), program + "/resrc/x/y.txt");
  EXPECT_EQ(Local("Resource:"), program + "/resrc");
  EXPECT_EQ(Local("program:a"), program + "/a");
  EXPECT_EQ(Local("exename:"), Text(FileSystemPath(SYSPATH_EXENAME)));
  EXPECT_EQ(Text(NFileGetAlias("exename", 0)), Text(FileSystemPath(SYSPATH_EXENAME)));
  EXPECT_EQ(NFileGetAlias("exename", 1), nullptr);  // may not be aliased
  EXPECT_EQ(Text(NFileGetAlias("program", 1)), program);
  // None of these colons ends a usable alias name: a slash or space stands before it, the name
  // starts with a digit or underscore, is empty, or is offered by no client. The text then comes
  // back unchanged.
  for (const char *plain : {"/tmp/a:b", "a b:c", "9x:y", ":x", "_u:x", "nosuch:x", "x/y:z"})
    EXPECT_EQ(Local(plain), plain);

  // User aliases: never a name another client of priority 99 or less has,
  // "project" too although it has no folder.
  ScratchDir dir("useralias");
  const std::string a = dir.Path("a"), b = dir.Path("b");
  struct Refused {
    const char *name;
  } refused[] = {{"temp"}, {"TEMP"}, {"exename"}, {"project"}, {"1abc"}, {"bad-name"}, {""}, {nullptr}};
  // The names fall into two groups: those already taken, in whatever case they are written, and
  // those that are badly formed, empty or null. A refusal returns 0.
  for (const Refused &r : refused) EXPECT_EQ(NFileSetUserAlias(r.name, a.c_str()), 0) << Text(r.name);
  EXPECT_EQ(Local("temp:"), Text(FileSystemPath(SYSPATH_TEMP)));

  EXPECT_EQ(NFileSetUserAlias("shots", a.c_str()), 1);
  EXPECT_EQ(Local("shots:f.exr"), a + "/f.exr");
  EXPECT_EQ(Local("SHOTS:f.exr"), a + "/f.exr");
  EXPECT_EQ(NFileSetUserAlias("Shots_2", b.c_str()), 1);  // another name: case counts here
  EXPECT_EQ(NFileSetUserAlias("shots", b.c_str()), 1);    // replaced
  EXPECT_EQ(Local("shots:"), b);
  EXPECT_EQ(NFileSetUserAlias("shots", ""), 1);  // removed
  EXPECT_EQ(Local("shots:f"), "shots:f");
  EXPECT_EQ(NFileSetUserAlias("gone", nullptr), 1);  // nothing to remove
  // Lookup ignores case, so the alias stored as "Shots_2" is found. Removing "shots" did not touch
  // it.
  EXPECT_EQ(Local("shots_2:f"), b + "/f");

  // An application alias of the same name hides the user's; one without a
  // folder is passed over; clients above priority 999 are never asked.
  EXPECT_EQ(NFileSetUserAlias("shots", a.c_str()), 1);
  EXPECT_EQ(NFileSetUserAlias("nofolder", a.c_str()), 1);
  gAppFolder = dir.path().c_str();
  // The user's aliases have to be set before this client joins. From then on "shots" belongs to a
  // client of priority 10, and setting it again is refused, as the 0 further down shows.
  NFileAddAliasClient(AppAliases, 10);
  NFileAddAliasClient(LateAliases, 1000);
  EXPECT_EQ(Local("shots:f"), dir.path() + "/f");
  // The application's offer has no folder, so the search goes on to the user's alias of that name.
  EXPECT_EQ(Local("nofolder:f"), a + "/f");
  EXPECT_EQ(Local("late:f"), "late:f");
  EXPECT_EQ(NFileSetUserAlias("shots", b.c_str()), 0);
  NFileClearUserAliases();
  EXPECT_EQ(Local("nofolder:f"), "nofolder:f");

  // Shut-down empties both lists.
  EXPECT_EQ(NFileSetUserAlias("kept", a.c_str()), 1);
  // The clients go as well as the user's aliases: "shots:f" comes back as plain text although
  // AppAliases offered that name before. The new start also gives TearDown a running unit to shut
  // down.
  NFileShutdown();
  EXPECT_EQ(NFileStartup(), 1);
  EXPECT_EQ(Local("kept:f"), "kept:f");
  EXPECT_EQ(Local("shots:f"), "shots:f");
}

// A dot counts only in the last part of the path, and not directly after a slash: "/a/.profile"
// has no extension, but a bare ".profile" has "profile". "/a/b." has an empty extension, which is
// different from none.
TEST_F(AFileTest, ExtensionsAndLegalNames) {
  struct Case {
    const char *path, *extension;  // null: none
  } cases[] = {
      {"/a/b.txt", "txt"}, {"archive.tar.gz", "gz"}, {"/a/.profile", nullptr},
      {".profile", "profile"}, {"/v1.2/readme", nullptr}, {"/a/b.", ""},
      {"name", nullptr}, {"", nullptr}, {"/a/..b", "b"},
  };
  for (const Case &c : cases) {
    // The result points at the dot itself, so null has to be tested before stepping past it.
    const char *dot = FileExtension(c.path);
    EXPECT_EQ(Text(dot ? dot + 1 : nullptr), Text(c.extension)) << c.path;
    TestDS out;
    DStringSet(&out.ds, "old");
    EXPECT_EQ(Text(FileGetExtensionDS(c.path, &out.ds)), Text(c.extension)) << c.path;
    EXPECT_EQ(out.str(), c.extension ? c.extension : "");
  }
  EXPECT_EQ(FileExtension(nullptr), nullptr);

  struct Set {
    const char *text, *extension, *result;
    int32_t code;
  } sets[] = {
      {"a.png", "png", "a.png", 0}, {"a.png", "exr", "a.exr", 1}, {"a.png", "", "a", 1},
      {"a.png", nullptr, "a", 1},   {"a", "", "a", 0},           {"a", "tga", "a.tga", 1},
      {"a.PNG", "png", "a.png", 1}, {"/d.x/.rc", "bak", "/d.x/.rc.bak", 1},
  };
  // The code tells whether the text changed. "a.png" set to "png" gives 0, but "a.PNG" gives 1,
  // since the case differs. A null extension removes the old one, as an empty one does.
  for (const Set &c : sets) {
    TestDS text;
    DStringSet(&text.ds, c.text);
    EXPECT_EQ(FileSetExtensionDS(&text.ds, c.extension), c.code) << c.text << " " << Text(c.extension);
    EXPECT_EQ(text.str(), c.result);
  }
  TestDS own;  // the extension may be the text's own
  DStringSet(&own.ds, "shot.exr");
  // The pointer is one character into "shot.exr", so the extension is "hot.exr" and the result
  // "shot" + "." + "hot.exr". Cutting the old extension off before reading the new one would lose
  // its end.
  EXPECT_EQ(FileSetExtensionDS(&own.ds, DStringString(&own.ds) + 1), 1);
  EXPECT_EQ(own.str(), "shot.hot.exr");

  char legal[] = "a:b*c.d/e\\f?g";
  // With 1 the dots are replaced too, with 0 they may stay. The result is 1 when the name was
  // legal already and 0 when something was replaced.
  EXPECT_EQ(FilePathMakeLegalFilename(legal, 1), 0);
  EXPECT_STREQ(legal, "a_b_c_d_e_f_g");
  char dotted[] = "a.b";
  EXPECT_EQ(FilePathMakeLegalFilename(dotted, 0), 1);
  EXPECT_STREQ(dotted, "a.b");
}

TEST_F(AFileTest, ChildAndRelativePaths) {
  struct Child {
    const char *path, *folder;
    int32_t plain, orEqual;
  } children[] = {
      {"/a/b", "/", 1, 1},      {"/a/b/c", "/a", 1, 1},   {"/a/b", "/a/", 0, 0},
      {"/a/b", "/a/b", 0, 1},   {"/ab", "/a", 0, 0},      {"/A/b", "/a", 0, 0},
      {"a/b", "a", 1, 1},       {"a", "", 0, 0},          {"temp:x/y", "temp:", 1, 1},
      {nullptr, "/", 0, 0},     {"/a", nullptr, 0, 0},
  };
  // The comparison is by text and case, and a match must end at a path boundary, so "/ab" is not
  // in "/a". A trailing slash on the folder, as in "/a/", finds nothing, though "/" itself works.
  // The last argument decides whether a folder counts as its own child.
  for (const Child &c : children) {
    EXPECT_EQ(FilePathIsChild(c.path, c.folder, 0), c.plain) << Text(c.path) << " in " << Text(c.folder);
    EXPECT_EQ(FilePathIsChild(c.path, c.folder, 1), c.orEqual) << Text(c.path) << " in " << Text(c.folder);
  }

  struct Relative {
    const char *path, *folder, *result;
    int32_t code;
  } relatives[] = {
      {"/proj/tex/a.png", "/proj", "tex/a.png", 1}, {"/proj//tex", "/proj", "tex", 1},
      {"/proj/a.png", "/pro", "/proj/a.png", 0},    {"/proj", "/proj", "", 1},
      {"/proj/a", "/proj/", "a", 1},                {"/a", "/", "a", 1},
      {"temp:x", "temp:", "x", 1},                  {"/Proj/a", "/proj", "/Proj/a", 0},
      {"/a", "", "/a", 0},                          {"/a", nullptr, "/a", 0},
  };
  // Unlike FilePathIsChild, this accepts a folder with a trailing slash and skips doubled slashes.
  // Equal paths give an empty text and 1. When the path is not below the folder, it is copied
  // whole and the code is 0.
  for (const Relative &c : relatives) {
    TestDS out;
    EXPECT_EQ(FileMakeRelativeDS(&out.ds, c.path, c.folder), c.code) << c.path << " " << Text(c.folder);
    EXPECT_EQ(out.str(), c.result);
  }
}

TEST_F(AFileTest, UniqueNamesTileNumbersAndDates) {
  ScratchDir dir("unique");
  const std::string out = dir.path();
  // "shot.png" and "shot_1.png" both exist, so the next free name is "shot_2.png". The number goes
  // before the extension, and at the end for ".rc" and "plain", which have none.
  WriteWholeFile(out + "/shot.png", "x");
  WriteWholeFile(out + "/shot_1.png", "x");
  WriteWholeFile(out + "/.rc", "x");
  WriteWholeFile(out + "/plain", "x");
  struct Unique {
    std::string path, result;
    KxResult code;
  } uniques[] = {
      {out + "/shot.png", out + "/shot_2.png", 0}, {out + "/new.png", out + "/new.png", 0},
      {out + "/.rc", out + "/.rc_1", 0},           {out + "/plain", out + "/plain_1", 0},
      {"shot.png", "", KXe_NOTFOUND},              {out + "/missing/a.png", "", KXe_NOTFOUND},
      {out + "/plain/a", "", KXe_NOTFOUND},        {out + "/", "", KXe_NOTFOUND},
  };
  for (const Unique &c : uniques) {
    TestDS result;
    EXPECT_EQ(FileMakeUniqueDS(&result.ds, c.path.c_str()), c.code) << c.path;
    // On failure just the code is checked, not what the output holds.
    if (c.code == 0) {
      EXPECT_EQ(result.str(), c.result);
    }
  }

  struct Tile {
    const char *name;
    int32_t first, last, at;  // at: where the last one's digits start
  } tiles[] = {
      {"tex.1001.v2.png", 1001, 1001, 4}, {"tex.0999.png", 0, 0, -1},
      {"t1002_1003.png", 1002, 1003, 6},  {"u10000.png", 0, 0, -1},
      {"a01001", 1001, 1001, 1},          {"", 0, 0, -1},
  };
  // With 1 the first tile number in the name is wanted, with 0 the last. In "t1002_1003.png" the
  // last one starts at 6. The value of the whole run of digits decides: "a01001" is 1001, starting
  // at its zero, while 0999 and 10000 are refused.
  for (const Tile &c : tiles) {
    const char *position = nullptr;
    EXPECT_EQ(FileUDIM(c.name, 1, nullptr), c.first) << c.name;
    EXPECT_EQ(FileUDIM(c.name, 0, &position), c.last) << c.name;
    EXPECT_EQ(position ? (int)(position - c.name) : -1, c.at) << c.name;
  }

  // The date as Python formats the file's modification time (set later
  // than its birth, so it is the later of the two).
  std::string file = out + "/dated";
  WriteWholeFile(file, "x");
  std::string expected = RunCommand(
      "/usr/bin/python3 -c 'import os,time,sys; t=1935385689; os.utime(sys.argv[1],(t,t)); "
      "print(time.strftime(\"%Y.%m.%d %H:%M:%S\", time.localtime(t)))' '" + file + "'");
  TestDS date;
  EXPECT_EQ(FileDateStringDS(file.c_str(), &date.ds), 1);
  // Python's print ends its line with a newline, which the engine's text lacks. Both sides use
  // local time, so the time zone of the machine does not matter.
  EXPECT_EQ(date.str() + "\n", expected);
  // A missing file must also clear the date that the previous call left in the output.
  EXPECT_EQ(FileDateStringDS((out + "/none").c_str(), &date.ds), 0);
  EXPECT_EQ(date.str(), "");
}

// Python's own formatting of the frames, one line each.
std::vector<std::string> PythonNames(const std::string &format, const std::vector<int> &frames) {
  std::string list;
  for (int n : frames) list += std::to_string(n) + ",";
  // The script holds real line breaks because Python does not allow a for statement after "import
  // sys;" on one line. The comma left at the end of the list is legal there.
  std::string text = RunCommand("/usr/bin/python3 -c 'import sys\nfor n in [" + list + "]: print(sys.argv[1] % n)' '" +
                                format + "'");
  std::vector<std::string> lines;
  // Takes the text up to each newline and goes on behind it, so no empty line is added after the
  // last one.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

TEST_F(AFileTest, SequencesOnDisk) {
  ScratchDir dir("seq");
  const std::string d = dir.path();
  // Frames 7 to 12 run from one digit to two, so bounds compared as numbers and not as padded text
  // are covered. The odd files that follow would widen the range to 1 or 99 if they were matched.
  for (int n = 7; n <= 12; n++) {
    char name[32];
    snprintf(name, sizeof name, "/shot.%04d.exr", n);
    WriteWholeFile(d + name, "frame");
  }
  WriteWholeFile(d + "/shot.0099.exr.bak", "x");  // another suffix
  WriteWholeFile(d + "/SHOT.0001.exr", "x");      // another prefix
  WriteWholeFile(d + "/shot.x5.exr", "x");        // digits not right after the prefix

  TestDS pattern;
  // Each digit becomes one mark, so the four of "0009" give "[####]".
  EXPECT_EQ(FileSeqFindPattern((d + "/shot.0009.exr").c_str(), &pattern.ds), 1);
  EXPECT_EQ(pattern.str(), d + "/shot.[####].exr");
  int32_t first = 0, last = 0;
  // The result is 1 when there is more than one frame, and 0 for a single frame or none.
  EXPECT_EQ(FileSeqFindBounds(pattern.str().c_str(), &first, &last), 1);
  EXPECT_EQ(first, 7);
  EXPECT_EQ(last, 12);

  // Names are generated without a look at the disk, so these frames need not exist. The sign
  // counts towards the width, making -7 "-007", and 12345 is wider than four marks but is not cut.
  std::vector<int> frames = {7, 8, 9, 10, 11, 12, 0, -7, 12345, -12345};
  std::vector<std::string> python = PythonNames("shot.%04d.exr", frames);
  ASSERT_EQ(python.size(), frames.size());
  for (size_t i = 0; i < frames.size(); i++) {
    TestDS name;
    EXPECT_EQ(FileSeqGenFilename((d + "/shot.[####].exr").c_str(), frames[i], &name.ds), 1);
    EXPECT_EQ(name.str(), d + "/" + python[i]);
    EXPECT_EQ(FileSeqGenFilename("shot.[####].exr", frames[i], &name.ds), 1);
    EXPECT_EQ(name.str(), python[i]);
  }
  std::vector<std::string> plain = PythonNames("s.%d", {7, -7});
  TestDS seven;
  // Empty brackets mean no padding, as "%d" does.
  EXPECT_EQ(FileSeqGenFilename("s.[]", 7, &seven.ds), 1);
  EXPECT_EQ(seven.str(), plain[0]);
  EXPECT_EQ(FileSeqGenFilename("s.[]", -7, &seven.ds), 1);
  EXPECT_EQ(seven.str(), plain[1]);

  // Fewer digits still match; one frame alone gives 0 with both bounds.
  WriteWholeFile(d + "/shot.3.exr", "x");
  // Two marks match the one-digit file and the four-digit ones alike, so the number of marks sets
  // the width of generated names but does not filter existing ones.
  EXPECT_EQ(FileSeqFindBounds((d + "/shot.[##].exr").c_str(), &first, &last), 1);
  EXPECT_EQ(first, 3);
  WriteWholeFile(d + "/one.0042.tif", "x");
  EXPECT_EQ(FileSeqFindBounds((d + "/one.[####].tif").c_str(), &first, &last), 0);
  EXPECT_EQ(first, 42);
  EXPECT_EQ(last, 42);
  WriteWholeFile(d + "/v.01.v2", "x");
  WriteWholeFile(d + "/v.02.v2", "x");
  EXPECT_EQ(FileSeqFindBounds((d + "/v.[##].v2").c_str(), &first, &last), 0);  // suffix digit
  EXPECT_EQ(first, -1);
  EXPECT_EQ(last, -1);
  // Both bounds may be null when just the result is wanted.
  EXPECT_EQ(FileSeqFindBounds((d + "/none.[#]").c_str(), nullptr, nullptr), 0);
  // Marks without brackets are no pattern, so the bounds become -1 although such frames exist.
  EXPECT_EQ(FileSeqFindBounds((d + "/shot.####.exr").c_str(), &first, &last), 0);
  EXPECT_EQ(first, -1);

  // Through an alias folder.
  ASSERT_EQ(NFileSetUserAlias("frames", d.c_str()), 1);
  EXPECT_EQ(FileSeqFindBounds("frames:shot.[####].exr", &first, &last), 1);
  EXPECT_EQ(last, 12);

  struct Find {
    const char *path, *pattern;  // null: not found
  } finds[] = {
      {"/r/scan.007", "/r/scan.[###]"},     {"/r/a1b22.exr", "/r/a1b[##].exr"},
      {"/r/nodigits.exr", nullptr},          {"/r9/x.exr", nullptr},
      {"/r/.0001", "/r/.[####]"},           {"take2", "take[#]"},
      {"temp:f12.x", "temp:f[##].x"},
  };
  // The last run of digits in the file name is the frame number: "a1b22.exr" keeps its 1 and marks
  // the 22. Digits of the folder do not count, as in "/r9/x.exr". When nothing is found the output
  // is emptied.
  for (const Find &c : finds) {
    TestDS out;
    DStringSet(&out.ds, "old");
    EXPECT_EQ(FileSeqFindPattern(c.path, &out.ds), c.pattern ? 1 : 0) << c.path;
    EXPECT_EQ(out.str(), c.pattern ? c.pattern : "") << c.path;
  }
  struct Gen {
    const char *pattern;
    int32_t frame;
    const char *name;  // null: not a pattern
  } gens[] = {
      {"shot.[].exr", 7, "shot.7.exr"}, {"a[##]b[###].exr", 5, "a[##]b005.exr"},
      {"a[#x].exr", 1, nullptr},        {"a].exr", 1, nullptr},
      {"a[##", 1, nullptr},             {"a[#]b]", 1, nullptr},
      {"[#]", 3, "3"},                  {nullptr, 1, nullptr},
  };
  // Only the last bracket pair is filled, so the first one in "a[##]b[###].exr" stays as it is and
  // frame 5 becomes "005". A text that is no pattern leaves the output untouched, unlike
  // FileSeqFindPattern.
  for (const Gen &c : gens) {
    TestDS out;
    DStringSet(&out.ds, "untouched");
    EXPECT_EQ(FileSeqGenFilename(c.pattern, c.frame, &out.ds), c.name ? 1 : 0) << Text(c.pattern);
    EXPECT_EQ(out.str(), c.name ? c.name : "untouched");
  }
}

// Engine code for the sweep: every armed clean-up of the alias, name and
// sequence operations runs when an allocation fails.
void RemoveSweepAlias() { NFileSetUserAlias("sweep", nullptr); }

void NamesAndAliases(void *) {
  static DString out;
  DStringInit(&out);
  // Both clean-ups are armed before the first call that may raise. The alias can be armed before
  // it is set, because removing a name that is not there does no harm.
  CkptArm1(1, DStringFreeArm, &out);
  CkptArm0(1, RemoveSweepAlias);
  NFileSetUserAlias("sweep", "/swept");
  // From here the text in out becomes "/swept/a/b.0001.exr", "/swept/a/b.[####].exr",
  // "/swept/a/b.0012.exr", "/swept/a/b.0012.tif" and at last "a/b.0012.tif". Most steps read the
  // same string they write, so a failure can strike while input and output share storage.
  NFileToLocalAliasDS(&out, "sweep:a/b.0001.exr");
  FileSeqFindPattern(DStringString(&out), &out);
  FileSeqGenFilename(DStringString(&out), 12, &out);
  FileSetExtensionDS(&out, "tif");
  FileMakeRelativeDS(&out, DStringString(&out), "/swept");
  FilePathIsChild("/swept/a/b", "/swept", 0);
  FileGetExtensionDS("x.y", &out);
}

TEST_F(AFileTest, AllocationFailuresReleaseEverything) {
  // The user alias list keeps its storage once it has some.
  ASSERT_EQ(NFileSetUserAlias("warm", "/w"), 1);
  // Setting and removing one alias beforehand makes the list allocate its lasting storage now, so
  // the sweep does not take it for something left unreleased.
  ASSERT_EQ(NFileSetUserAlias("warm", nullptr), 1);
  EXPECT_GT(SweepAllocationFailures(NamesAndAliases, nullptr), 0);
  // The name resolves to itself again, which shows that the armed RemoveSweepAlias took the alias
  // back.
  EXPECT_EQ(Local("sweep:x"), "sweep:x");
}

}  // namespace
