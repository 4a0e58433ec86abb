// File names and path aliases: splitting, composing and resolving
// system-path aliases on the Linux path forms.
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/syspath.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>

#include "faultinject.h"
#include "testfiles.h"

namespace {

class AFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCkptBlock();
    ASSERT_EQ(NFileStartup(), 1);
  }
  void TearDown() override { NFileShutdown(); }
};

struct TestDS {
  DString ds;
  TestDS() { DStringInit(&ds); }
  ~TestDS() { DStringFree(&ds); }
  std::string str() const { return DStringString(&ds); }
};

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
      {"odd:name", "odd:name", ""},          // not an alias: a Linux name
      {"/dir/odd:name", "odd:name", "/dir"},
      {"/d/caf\xc3\xa9", "caf\xc3\xa9", "/d"},
  };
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
  std::string longPath(PATH_MAX, 'x');
  char nameBuffer[PATH_MAX] = "old", folderBuffer[PATH_MAX] = "old";
  FileParseName(longPath.c_str(), nameBuffer, folderBuffer);
  EXPECT_STREQ(nameBuffer, "");
  EXPECT_STREQ(folderBuffer, "");
}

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
  EXPECT_EQ(FilePathComposeDS(&out.ds, DStringString(&out.ds) + 1, "/top"), 1);
  EXPECT_EQ(out.str(), "/top/base/x");

  // A result that does not fit is refused.
  std::string name(PATH_MAX - 3, 'n');
  char buffer[PATH_MAX];
  EXPECT_EQ(FilePathCompose(buffer, name.c_str(), "/ab"), -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(FilePathCompose(buffer, name.c_str(), "/"), 1);
}

void ResolveIntoShortBuffer(void *) {
  char small[8];
  NFileToLocalAlias(small, sizeof small, "temp:long/enough/path");
}

// Engine code that raises: no objects with destructors here.
void ResolveOverlongWithoutLength(void *) {
  static char buffer[PATH_MAX], path[PATH_MAX + 1];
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
  EXPECT_EQ(NFileToLocalAlias(exact, sizeof exact, "1234567"), exact);
  EXPECT_STREQ(exact, "1234567");
  FileSetSystemPath(SYSPATH_TEMP, "");
}

}  // namespace
