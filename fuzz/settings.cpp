/*
** Fuzzing harness: the settings files and the path-override file.  The
** first input byte says which files the rest of the input becomes (bit 0
** the user's settings file, bit 1 the machine's, bit 2 the override file
** "OrvanPathOverride.ini"); files not named are removed.  The content base
** is then read through both settings files and the override file.  With bit
** 3 set a content base is stored into the user's file, which keeps every
** line it does not own, and must then read back as stored.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brevik/ckpt.h>
#include <brevik/gstring.h>
#include <brevik/opalpath.h>

#include "fuzz.h"

namespace {

char gUser[512], gMachine[512], gOverride[512];

const char kStored[] = "/fuzz/\"content\" base\\";

void MakeFolders(const char *path) {
  char folder[512];
  snprintf(folder, sizeof folder, "%s", path);
  for (char *p = folder + 1; *p; p++)
    if (*p == '/') {
      *p = 0;
      mkdir(folder, 0700);
      *p = '/';
    }
}

void Place(const char *path, int wanted, const uint8_t *data, size_t size) {
  if (wanted)
    FuzzWriteFile(path, data, size);
  else
    unlink(path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  const char *root = FuzzScratchFolder();
  char user[400], machine[400];
  snprintf(user, sizeof user, "%s/config", root);
  snprintf(machine, sizeof machine, "%s/machine", root);
  setenv("HOME", root, 1);
  setenv("XDG_CONFIG_HOME", user, 1);
  setenv("BREVIK_MACHINE_CONFIG", machine, 1);
  GStringPair("appVendor", "FuzzVendor");
  GStringPair("appName", "FuzzApp");
  snprintf(gUser, sizeof gUser, "%s/FuzzVendor/FuzzApp/settings.conf", user);
  snprintf(gMachine, sizeof gMachine, "%s/FuzzVendor/FuzzApp/settings.conf", machine);
  snprintf(gOverride, sizeof gOverride, "%s/OrvanPathOverride.ini", user);
  MakeFolders(gUser);
  MakeFolders(gMachine);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int which = size > 0 ? data[0] : 0;
  if (size > 0) {
    data++;
    size--;
  }
  Place(gUser, which & 1, data, size);
  Place(gMachine, which & 2, data, size);
  Place(gOverride, which & 4, data, size);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  const char *base = GetOSContentPathBase();
  if (base && strlen(base) >= 4096)
    FuzzFail("a content base longer than a path");
  if ((which & 8) && SetOSContentPathBase(kStored)) {
    base = GetOSContentPathBase();
    if (!base || strcmp(base, kStored) != 0)
      FuzzFail("a stored content base does not read back");
  }
  CkptEnd();
  return 0;
}
