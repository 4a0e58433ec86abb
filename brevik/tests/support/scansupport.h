// Test support for the plug-in module scan: module folders holding the
// scan test modules, the host started on them, and what the process has
// mapped.
#ifndef BREVIK_TESTS_SCANSUPPORT_H
#define BREVIK_TESTS_SCANSUPPORT_H

#include <set>
#include <string>

#include <brevik/xcom.h>

// The path of a file the build put beside the test programs' modules.
std::string BuiltModule(const char *name);

// Fills a module folder: alpha.kx and beta.so (the scan test modules),
// lib/libscanhelper.so (beta's helper), z.pdb (alpha again), and the text
// files x.so and y.kx.
void PopulateModuleFolder(const std::string &mods);

// The files below folder that the process has mapped, relative to it.
std::set<std::string> MappedBelow(const std::string &folder);

// Sets the "module" system path to mods, names the database in prefs,
// starts the host, registers the classes "scanthing" and "scandoc" and
// enables the configuration, which reads the scan cache.  1 when started.
int StartScanHost(const std::string &mods, const std::string &prefs);
// Saves the database when asked (a test failure when it cannot) and stops
// the host.
void StopScanHost(bool save);

// The name an instance's thing interface gives, and the number of "global"
// objects its module handed out so far ("" and -1 without the interface).
std::string ThingName(XObject object);
int32_t ThingGlobals(XObject object);

#endif
