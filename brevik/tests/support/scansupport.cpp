/*
 * Builds a folder of plug-in modules, runs the host on it and inspects the result.
 * PopulateModuleFolder comes first, then StartScanHost with the same folder. MappedBelow then
 * tells which of its files are in the process, and ThingName and ThingGlobals question objects
 * made from them. StopScanHost ends the run, saving the database first if asked.
 */
#include "scansupport.h"

#include <brevik/config.h>
#include <brevik/plug.h>
#include <brevik/syspath.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scanmodule.h"
#include "testfiles.h"

namespace fs = std::filesystem;

std::string BuiltModule(const char *name) { return ProgramDir() + "/testmodules/" + name; }

void PopulateModuleFolder(const std::string &mods) {
  // Creates mods as well as lib. The copies throw if their target exists, so mods must not hold
  // these files yet.
  fs::create_directories(mods + "/lib");
  fs::copy_file(BuiltModule("scanalpha.so"), mods + "/alpha.kx");
  fs::copy_file(BuiltModule("scanbeta.so"), mods + "/beta.so");
  fs::copy_file(BuiltModule("lib/libscanhelper.so"), mods + "/lib/libscanhelper.so");
  fs::copy_file(BuiltModule("scanalpha.so"), mods + "/z.pdb");
  WriteWholeFile(mods + "/x.so", "not an ELF image\n");
  WriteWholeFile(mods + "/y.kx", "a text file\n");
}

std::set<std::string> MappedBelow(const std::string &folder) {
  std::set<std::string> names;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const std::string prefix = folder + "/";
  while (std::getline(maps, line)) {
    size_t at = line.find('/');
    if (at == std::string::npos)
      continue;
    std::string path = line.substr(at);
    // The kernel marks a mapped file that has since been unlinked this way; cutting the mark lets
    // it still count under its old name.
    size_t deleted = path.find(" (deleted)");
    if (deleted != std::string::npos)
      path.resize(deleted);
    if (path.compare(0, prefix.size(), prefix) == 0)
      names.insert(path.substr(prefix.size()));
  }
  return names;
}

int StartScanHost(const std::string &mods, const std::string &prefs) {
  // The module path and the database are named before the host starts; the classes are registered
  // only once it runs.
  FileSetSystemPath(SYSPATH_MODULE, mods.c_str());
  ConfigSetDatabase("Kaleidora", "1804", prefs.c_str());
  if (!HostStartup())
    return 0;
  GUIDSetAlias("scanthing", SCANTHING_CLASS);
  GUIDSetClass(nullptr, "scanthing");
  GUIDSetAlias("scandoc", SCANDOC_CLASS);
  GUIDSetClass(nullptr, "scandoc");
  ConfigMasterEnable();
  return 1;
}

void StopScanHost(bool save) {
  if (save) {
    EXPECT_EQ(ConfigSave(), 1);
  }
  HostShutdown();
}

namespace {
const GUID kThingIfc = SCANTHING_IFC_VALUE;

// Gives a new reference that the caller releases, or null for a null object.
XObject ThingOf(XObject object) { return object ? XObjectQuery(object, &kThingIfc) : nullptr; }
}  // namespace

std::string ThingName(XObject object) {
  XObject thing = ThingOf(object);
  if (!thing)
    return "";
  // The text is copied into a string while the reference is still held.
  std::string name = XCOM_METHOD(thing, 3, const char *(*)(XObject))(thing);
  XObjectRelease(thing);
  return name;
}

int32_t ThingGlobals(XObject object) {
  XObject thing = ThingOf(object);
  if (!thing)
    return -1;
  int32_t n = XCOM_METHOD(thing, 4, int32_t (*)(XObject))(thing);
  XObjectRelease(thing);
  return n;
}
