// The shape of libspindle1804.so, read with Debian's binutils: what it
// needs and what it exports.
#include <dlfcn.h>
#include <stdio.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <spindle/chanmod.h>

#include "testfiles.h"

namespace {

// Asks the dynamic loader which file holds the address of ChanModSysStartup, so the tests examine
// the library this process has loaded and not one found by a search path. An empty string means
// that the lookup failed.
std::string LibraryPath() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void *>(&ChanModSysStartup), &info) || !info.dli_fname)
    return "";
  return info.dli_fname;
}

TEST(ShapeTest, NeedsOnlyTheSceneCoreTheFoundationAndTheRunTimes) {
  std::string path = LibraryPath();
  ASSERT_FALSE(path.empty());
  std::istringstream lines(RunCommand("readelf -d '" + path + "'"));
  // The sanitizer run-times are listed so that instrumented builds pass too.
  std::set<std::string> allowed = {"libtalmor1804.so", "libbrevik1804.so", "libstdc++.so.6", "libm.so.6",
                                   "libgcc_s.so.1",    "libc.so.6",        "libasan.so.8",   "libubsan.so.1",
                                   "libtsan.so.2"};
  int needed = 0;
  for (std::string line; std::getline(lines, line);) {
    // Other entries of the dynamic section, such as the library's own name, are skipped.
    size_t at = line.find("(NEEDED)");
    if (at == std::string::npos)
      continue;
    size_t open = line.find('[', at), close = line.find(']', at);
    ASSERT_NE(open, std::string::npos);
    // Takes the text between the brackets: [libm.so.6] gives libm.so.6.
    std::string lib = line.substr(open + 1, close - open - 1);
    EXPECT_TRUE(allowed.count(lib)) << lib;
    // Adds 1 for either of the two required libraries. The final count of 2 also makes the test
    // fail if readelf printed nothing, when the loop would have checked nothing.
    needed += lib == "libtalmor1804.so" || lib == "libbrevik1804.so";
  }
  EXPECT_EQ(needed, 2);
}

// Checks both directions: every listed name must be exported, and every collected export must
// begin with a known prefix.
TEST(ShapeTest, ExportsTheFlatFunctionsAndNothingElse) {
  std::string path = LibraryPath();
  ASSERT_FALSE(path.empty());
  std::istringstream lines(RunCommand("nm -D --defined-only '" + path + "'"));
  std::set<std::string> exported;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string address, kind, name;
    // A defined symbol prints as address, kind and name. A line with fewer words leaves name empty
    // and is passed over.
    words >> address >> kind >> name;
    // T marks a global symbol in the code section and W a weak one; other kinds are not collected.
    if (!name.empty() && (kind == "T" || kind == "W"))
      exported.insert(name);
  }
  // EXPECT is used so that one run reports every missing name. A new flat function has to be added
  // here to be covered by this half.
  for (const char *name :
       {"ChanModSysStartup", "ChanModSysShutdown", "FrameCurrentCinema", "FrameCurrentEval",
        "ArgTypeOptionUserName", "View3DItemDraw", "VModelCreate", "UIRegChannelSetUIHintsFuncs",
        "UIRegItemUserName", "UIRegChannelArgType", "ChannelLinksGraph", "ChannelLinkTest", "ChannelLinkCount",
        "ChannelLinkByIndex", "ChannelLinkGetInput", "ChannelLinkIsLinked", "ChannelLinkSet",
        "ChannelLinkSetByName", "ChannelLinkMatchTypes", "ChannelLinkTestConversion", "ChannelLinkEnable",
        "ChannelLinksTransfer", "ChannelLinkValue", "ChannelModDefineType", "ChannelModCreate",
        "ChannelModTypeCount", "ChannelModTypeNameByIndex", "ChannelModOpCount", "ChannelModOpByIndex",
        "ChannelModOpHintByIndex", "ChannelModOpHintUserName", "ChannelModOp", "ChannelModName", "ChannelModID",
        "ChannelModUserData", "ChannelModSetUserData", "ChanModDraw", "ChanModVModel", "ChanModLoad",
        "ChanModChannelFlags", "ChannelModAddInput", "ChannelModAddOutput", "ChannelModAddTime",
        "ChannelModAddWeightInput", "ChannelModInputCount", "ChannelModOutputCount", "ChannelModInputLinkCount",
        "ChannelModReadInputFloat", "ChannelModReadInputFloatByIndex", "ChannelModReadInputAngle",
        "ChannelModReadInputInt", "ChannelModReadInputIntByIndex", "ChannelModReadInputVal",
        "ChannelModReadInputValByIndex", "ChannelModWriteOutputFloat", "ChannelModWriteOutputInt",
        "ChannelModWriteOutputVal", "ChannelModWriteOutputValByIndex", "ChannelModSetAltTime",
        "ChannelModClearAltTime", "ChannelModInputItem", "ChannelModOutputItem", "ChannelModInputMatrix"})
    EXPECT_TRUE(exported.count(name)) << name;
  // Searching backwards from position 0 can match only at the start, so each rfind is a prefix
  // test. The underscore admits mangled C++ names, which begin with _Z, and an export with a new
  // prefix fails until it is added here.
  for (const std::string &name : exported)
    EXPECT_TRUE(name.rfind("Chan", 0) == 0 || name.rfind("Frame", 0) == 0 || name.rfind("UIReg", 0) == 0 ||
                name.rfind("ArgType", 0) == 0 || name.rfind("View3D", 0) == 0 || name.rfind("VModel", 0) == 0 ||
                name.rfind("_", 0) == 0)
        << "unexpected export " << name;
}

}  // namespace
