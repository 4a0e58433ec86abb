// The dump folder chosen from "VL_CRASH_DUMP_PATH" with its checks and
// their Error lines, and the crash pipe's name.
#include <velmont/breakpad/dumpfolder.h>
#include <velmont/log.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "basesupport.h"
#include "testfiles.h"

namespace {

using Velmont::Log;
using Velmont::Breakpad::crashPipeName;
using Velmont::Breakpad::resolveCrashDumpFolder;

const char *kDefault = "/nonexistent/default";  // never examined

// The folder chosen for value (null: unset) and the log text it wrote.
std::string Resolve(const char *value, std::string *log) {
  // The log writes into this local stream, so it must be pointed elsewhere before the function
  // returns and the stream is destroyed.
  std::ostringstream out;
  Log::setStream(out);
  if (value)
    setenv("VL_CRASH_DUMP_PATH", value, 1);
  else
    unsetenv("VL_CRASH_DUMP_PATH");
  std::string folder = resolveCrashDumpFolder(kDefault);
  // Cleared so that the value does not reach later tests in the same process.
  unsetenv("VL_CRASH_DUMP_PATH");
  Log::setStream(std::cerr);
  *log = out.str();
  return folder;
}

// The Error line of a refusal, without its time stamp.
std::string Refusal(const std::string &logged) {
  // Finds the "][" between level and time, then the "] " that closes the time; the message starts
  // two characters on. With neither present the whole text is returned, so the comparison fails
  // and shows it.
  size_t text = logged.find("] ", logged.find("]["));
  EXPECT_EQ(logged.compare(0, 8, "[Error]["), 0) << logged;
  return text == std::string::npos ? logged : logged.substr(text + 2);
}

TEST(DumpFolder, ChecksTheEnvironmentsFolder) {
  ScratchDir dir("basedump");
  std::string log;
  EXPECT_EQ(Resolve(nullptr, &log), kDefault);
  EXPECT_EQ(log, "");

  // Neither "dumps" nor "deeper" exists yet, so the missing parent has to be created as well.
  std::string made = dir.Path("dumps/deeper");
  EXPECT_EQ(Resolve(made.c_str(), &log), made);
  EXPECT_EQ(log, "");
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The folder exists by now, so this call also covers accepting one that is already there.
  EXPECT_EQ(Resolve((made + "/").c_str(), &log), made + "/");  // returned as it stands

  std::string file = dir.Path("x.dmp");
  WriteWholeFile(file, "MDMP");
  const struct {
    std::string value, line;
  } refused[] = {
      {file, "VL_CRASH_DUMP_PATH exists but is not a directory '" + file +
                 "'. Defaulting to '/nonexistent/default'\n"},
      {file + "/below", "VL_CRASH_DUMP_PATH is set to non-existent and not creatable path '" +
                            file + "/below'. Defaulting to '/nonexistent/default'\n"},
      {"", "VL_CRASH_DUMP_PATH exists but is not a directory ''. Defaulting to "
           "'/nonexistent/default'\n"},
      {"C:/dumps", "VL_CRASH_DUMP_PATH is set to non-existent and not creatable path "
                   "'C:/dumps'. Defaulting to '/nonexistent/default'\n"},
  };
  // An empty value counts as set and is refused with an Error line, whereas an unset one gives the
  // default silently. On Linux "C:/dumps" is just a relative name; it must be refused, not made
  // below the current folder.
  for (const auto &c : refused) {
    EXPECT_EQ(Resolve(c.value.c_str(), &log), kDefault) << c.value;
    EXPECT_EQ(Refusal(log), c.line);
  }
}

// Root may write anywhere: the read-only case runs as nobody.
TEST(DumpFolder, RefusesAFolderItCannotWriteTo) {
  ScratchDir dir("basedumpro");
  // The other user must be able to pass through the scratch folder, or the check would fail before
  // it reached the read-only one.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string readOnly = dir.Path("readonly");
  ASSERT_EQ(mkdir(readOnly.c_str(), 0555), 0);
  RunInChild(
      {},
      [&] {
        std::string log;
        EXPECT_EQ(Resolve(readOnly.c_str(), &log), kDefault);
        EXPECT_EQ(Refusal(log), "VL_CRASH_DUMP_PATH exists but cannot be written to '" +
                                    readOnly + "'. Defaulting to '/nonexistent/default'\n");
      },
      true);
}

// A folder anyone may write to is taken only with the sticky bit.
TEST(DumpFolder, RefusesAFolderOthersMayWriteToWithoutTheStickyBit) {
  ScratchDir dir("basedumpshared");
  const std::string shared = dir.Path("shared"), sticky = dir.Path("sticky");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask (0777 under 022 gives 0755), so the exact modes are set by
  // chmod.
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  std::string log;
  EXPECT_EQ(Resolve(shared.c_str(), &log), kDefault);
  EXPECT_EQ(Refusal(log), "VL_CRASH_DUMP_PATH can be written to by other users '" + shared +
                              "'. Defaulting to '/nonexistent/default'\n");
  EXPECT_EQ(Resolve(sticky.c_str(), &log), sticky);
  EXPECT_EQ(log, "");
}

TEST(CrashPipe, NameOfTheProduct) {
  EXPECT_EQ(crashPipeName("Orvan"), L"\\\\.\\pipe\\Orvan.VL_PRODUCT_VERSION.BreakPad");
  EXPECT_EQ(crashPipeName(""), L"\\\\.\\pipe\\.VL_PRODUCT_VERSION.BreakPad");
  // A lone 0xE9 byte is not valid UTF-8; the name is widened byte by byte, giving U+00E9.
  std::wstring wide = crashPipeName("\xE9");
  // 9 characters of "\\.\pipe\", 1 of the product and 28 of ".VL_PRODUCT_VERSION.BreakPad"; index
  // 9 is therefore the product's first character.
  ASSERT_EQ(wide.size(), 9u + 1 + 28);
  EXPECT_EQ(wide[9], L'\u00E9');
}

}  // namespace
