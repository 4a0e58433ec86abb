/*
** Fuzzing harness: the plug-in scan cache "Extensions64" as the
** configuration hands it to the host at start-up.  The input is lines, each
** a letter, a space and a text:
**
**   S key         a "Server" element ("<class GUID>:<name>")
**   M text        its "Module"          D text   its "Direct"
**   T name<TAB>value                    one of its tags
**   A text        an "AutoScan" entry, "module:" and the text (a text
**                 holding ".." or beginning with "/" is left out: the scan
**                 stays inside the harness's module folder)
**   C key<TAB>text                      a "ScanTime" element; a key
**                 beginning "$M" begins with the module folder instead, and
**                 the text "$D" stands for that folder's date now
**   I text        "Init"
**
** The values are stored as they are; the host starts and reads them (and
** scans when they say so: the module folder holds a text file named
** junk.so, a ".pdb" file and a folder), then the cache is written and read
** again.  The module servers read the second time are among those of the
** first, with the same module and tags; when every "AutoScan" entry names a
** folder they are the same ones.  No module is loaded: none is allocated.
*/
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/config.h>
#include <brevik/filesearch.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/syspath.h>

#include "fuzz.h"

namespace {

struct Parms {
  ConfigParm *server, *module, *direct, *tag, *autoScan, *scanTime, *init;
} gParms;

char gModules[512];

/* The module servers listed now, each as one line of its class, name, module and tags. */
std::set<std::string> ModuleServers() {
  std::set<std::string> lines;
  HostScanServers(
      nullptr,
      [](void *data, Server *server) {
        const char *module = ServerModule(server);
        if (!module)
          return;
        std::string line = std::string(ServerClass(server)) + "|" + ServerName(server) + "|" + module;
        for (int32_t i = 0, n = ServerTagCount(server); i < n; i++) {
          const char *name = nullptr;
          const char *value = ServerTagByIndex(server, i, &name);
          line += std::string("|") + (name ? name : "") + "=" + (value ? value : "");
        }
        static_cast<std::set<std::string> *>(data)->insert(line);
      },
      &lines);
  return lines;
}

/* Empties the cache's values. */
void ClearCache() {
  ConfigClear(nullptr, gParms.server);
  ConfigClear(nullptr, gParms.autoScan);
  ConfigClear(nullptr, gParms.scanTime);
  ConfigAtom *init = ConfigFindAtom(nullptr, gParms.init, 0);
  if (init)
    ConfigRemValue(init);
}

/* Stores the input's values; 1 when every "AutoScan" entry names a folder. */
int StoreInput(char *text) {
  DString folder, key;
  DStringInit(&folder);
  DStringInit(&key);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &folder);
  CkptArm1(1, DStringFreeArm, &key);
  ConfigAtom *server = nullptr;
  int resolved = 1;
  while (*text) {
    const char *line = FuzzNextLine(&text);
    if (strlen(line) < 2 || line[1] != ' ')
      continue;
    const char *value = line + 2;
    const char *tab = strchr(value, '\t');
    DStringClear(&key);
    DStringAppendN(&key, value, (int32_t)(tab ? tab - value : (ptrdiff_t)strlen(value)));
    const char *rest = tab ? tab + 1 : "";
    switch (line[0]) {
    case 'S':
      server = ConfigAddHash(nullptr, gParms.server, value);
      break;
    case 'M':
    case 'D':
      if (server)
        ConfigRawSet(ConfigFindAtom(server, line[0] == 'M' ? gParms.module : gParms.direct, 1), value);
      break;
    case 'T':
      if (server)
        ConfigRawSet(ConfigAddHash(server, gParms.tag, DStringString(&key)), rest);
      break;
    case 'A':
      if (strstr(value, "..") || value[0] == '/')
        break;
      DStringSet(&key, "module:");
      DStringAppend(&key, value);
      ConfigRawSet(ConfigListAppend(nullptr, gParms.autoScan), DStringString(&key));
      if (!NFileResolveRefDS(&folder, DStringString(&key), nullptr, 0x22))
        resolved = 0;
      break;
    case 'C':
      if (strncmp(DStringString(&key), "$M", 2) == 0)
        DStringReplace(&key, gModules, 0, 2);
      if (strcmp(rest, "$D") == 0) {
        FileDateStringDS(DStringString(&key), &folder);
        rest = DStringString(&folder);
      }
      ConfigRawSet(ConfigAddHash(nullptr, gParms.scanTime, DStringString(&key)), rest);
      break;
    case 'I':
      ConfigRawSet(ConfigFindAtom(nullptr, gParms.init, 1), value);
      break;
    default:
      break;
    }
  }
  CkptEnd();
  return resolved;
}

/* Runs a store pass (defining a parm outside a sync pass does), then the load pass. */
void WriteAndReadAgain() {
  ConfigAddParm(nullptr, "FuzzStorePass", CONFIG_ATOM, nullptr);
  ConfigValidate();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  const char *home = FuzzPrivateHome();
  if (!MTStartup())
    FuzzFail("the thread layer did not start");
  snprintf(gModules, sizeof gModules, "%s/modules", home);
  char path[600];
  mkdir(gModules, 0700);
  snprintf(path, sizeof path, "%s/sub", gModules);
  mkdir(path, 0700);
  snprintf(path, sizeof path, "%s/junk.so", gModules);
  FuzzWriteFile(path, (const uint8_t *)"not a module\n", 13);
  snprintf(path, sizeof path, "%s/junk.pdb", gModules);
  FuzzWriteFile(path, (const uint8_t *)"\x7f" "ELF", 4);
  /* The configuration outlives every host start, enabled, holding the cache. */
  if (!ConfigStartup())
    FuzzFail("the configuration did not start");
  FileSetSystemPath(SYSPATH_MODULE, gModules);
  ConfigMasterEnable();
  if (!HostStartup())
    FuzzFail("the host did not start");
  HostShutdown();
  gParms.server = ConfigFindParm(nullptr, "Extensions64/Server");
  gParms.module = ConfigFindParm(gParms.server, "Module");
  gParms.direct = ConfigFindParm(gParms.server, "Direct");
  gParms.tag = ConfigFindParm(gParms.server, "Tag");
  gParms.autoScan = ConfigFindParm(nullptr, "Extensions64/AutoScan");
  gParms.scanTime = ConfigFindParm(nullptr, "Extensions64/ScanTime");
  gParms.init = ConfigFindParm(nullptr, "Extensions64/Init");
  if (!gParms.server || !gParms.module || !gParms.direct || !gParms.tag || !gParms.autoScan ||
      !gParms.scanTime || !gParms.init)
    FuzzFail("the cache's parms are not defined");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    FuzzFail("the cache raised a failure");
  }
  ClearCache();
  int resolved = StoreInput(FuzzText(data, size));
  if (!HostStartup())
    FuzzFail("the host did not start");
  ConfigValidate();  // the load pass reads the cache
  std::set<std::string> first = ModuleServers();
  WriteAndReadAgain();
  std::set<std::string> second = ModuleServers();
  for (const std::string &line : second)
    if (!first.count(line))
      FuzzFail("a server or tag changed when the cache was written and read again");
  if (resolved && second != first)
    FuzzFail("a server was lost when the cache was written and read again");
  HostShutdown();
  CkptEnd();
  return 0;
}
