// The configuration database on a first run of a program that never
// published its vendor's or its own name (the global strings "appVendor"
// and "appName" unset): the user's folder cannot be had, so the folders
// below it are passed over (never made below the working folder) and the
// configuration opens with the others; a value set then saves and reads
// back.  The platform keeps the folders it finds for the life of the
// process, so the case runs in a process of its own, started for it.
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/opalpath.h>
#include <brevik/syspath.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "dbcapture.h"
#include "faultinject.h"
#include "testfiles.h"

namespace {

// The names in a folder (without "." and "..").
std::string Listing(const std::string &folder) {
  std::string names;
  DIR *d = opendir(folder.c_str());
  if (!d)
    return "<none>";
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names += std::string(e->d_name) + " ";
  closedir(d);
  return names;
}

TEST(ConfigWithoutNames, FirstRunOpensWithoutTheUserFolder) {
  if (!getenv("CONFNOVENDOR_OWN_PROCESS")) {
    RunTestInChild("ConfigWithoutNames.FirstRunOpensWithoutTheUserFolder", {"CONFNOVENDOR_OWN_PROCESS=1"});
    return;
  }
  EnsureCkptBlock();
  ScratchDir home("novendor-home"), work("novendor-work"), prefs("novendor-prefs");
  ASSERT_EQ(mkdir((home.path() + "/.config").c_str(), 0700), 0);
  setenv("HOME", home.path().c_str(), 1);
  for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "ORVAN_USER", "ORVAN_PREFS", "ORVAN_CONTENT",
                           "ORVAN_CONFIGS", "ORVAN_SCRIPTS", "ORVAN_USERKITS", "ORVAN_KITS", "ORVAN_RESOURCE",
                           "ORVAN_MODULE"})
    unsetenv(name);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(work.path().c_str()), 0);
  DbCapture capture(1);

  EXPECT_EQ(FileSystemPath(SYSPATH_USER), nullptr);
  EXPECT_TRUE(capture.contains("No plausible location for user:")) << capture.text();
  char out[PATH_MAX];
  EXPECT_GE(FilePathCompose(out, "x", "user:"), 0);
  EXPECT_EQ(GetOSContentPathBase(), nullptr);
  EXPECT_EQ(SetOSContentPathBase("/tmp"), 0);

  // A first run: the database's own folder is given, the user's is missing.
  ConfigSetDatabase("Kaleidora", "1804", prefs.path().c_str());
  ASSERT_EQ(ConfigStartup(), 1);
  ConfigMasterEnable();
  EXPECT_EQ(ConfigBasisCount(), 10);
  ConfigParm *parm = ConfigAddParm(nullptr, "NoVendorValue", CONFIG_ATOM, "s");
  ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, parm, 1), "kept"), 1);
  ASSERT_EQ(ConfigSave(), 1);
  ConfigShutdown();
  ConfigSetDatabase("Kaleidora", "1804", prefs.path().c_str());
  ASSERT_EQ(ConfigStartup(), 1);
  ConfigMasterEnable();
  EXPECT_EQ(ConfigHasUserConfig(), 1);
  parm = ConfigAddParm(nullptr, "NoVendorValue", CONFIG_ATOM, "s");  // parms go with the shut-down
  EXPECT_STREQ(ConfigRawGet(ConfigFindAtom(nullptr, parm, 0)), "kept");
  ConfigShutdown();

  EXPECT_EQ(Listing(work.path()), "") << "nothing is made below the working folder";
  EXPECT_EQ(Listing(home.path() + "/.config"), "");
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
