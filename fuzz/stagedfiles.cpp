/*
** Fuzzing harness: the staged file list "KxStagedFiles.txt", which the
** previous run of the application left in the temporary folder.  The input
** is the list; the texts "$T", "$K" and "$O" in it stand for the temporary
** folder, the kits folder and a folder beside them that no pair may touch.
** Before each input the temporary folder holds a few files to move, and
** the outside folder a file of known content.  After StagedFileStartup the
** harness checks that the list is gone, that the outside folder holds
** exactly its one file with its content, and that nothing new appeared
** beside the three folders.
*/
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/syspath.h>

#include "fuzz.h"

namespace {

char gRoot[300], gTemp[320], gKits[320], gOutside[320];
DString gList;

/* The number of entries of a folder, "." and ".." aside. */
int CountEntries(const char *folder) {
  DIR *d = opendir(folder);
  if (!d)
    return -1;
  int n = 0;
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
      n++;
  closedir(d);
  return n;
}

void Put(const char *folder, const char *name, const char *text) {
  char path[400];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  FuzzWriteFile(path, (const uint8_t *)text, strlen(text));
}

/* The input with the folder tokens replaced, into gList. */
void Expand(const uint8_t *data, size_t size) {
  DStringSet(&gList, "");
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '$' && i + 1 < size && strchr("TKO", data[i + 1])) {
      DStringAppend(&gList, data[i + 1] == 'T' ? gTemp : data[i + 1] == 'K' ? gKits : gOutside);
      i++;
    } else {
      DStringAppendN(&gList, data + i, 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  FuzzStartup();
  snprintf(gRoot, sizeof gRoot, "%s", FuzzScratchFolder());
  snprintf(gTemp, sizeof gTemp, "%s/temp", gRoot);
  snprintf(gKits, sizeof gKits, "%s/kits", gRoot);
  snprintf(gOutside, sizeof gOutside, "%s/outside", gRoot);
  mkdir(gTemp, 0700);
  mkdir(gKits, 0700);
  mkdir(gOutside, 0700);
  if (!NFileStartup())
    FuzzFail("the file services did not start");
  FileSetSystemPath(SYSPATH_TEMP, gTemp);
  FileSetSystemPath(SYSPATH_KITS, gKits);
  DStringInit(&gList);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  Put(gTemp, "a.cfg", "alpha");
  Put(gTemp, "b.cfg", "beta");
  Put(gOutside, "keep.txt", "keep");
  Expand(data, size);
  char list[400];
  snprintf(list, sizeof list, "%s/KxStagedFiles.txt", gTemp);
  FuzzWriteFile(list, (const uint8_t *)DStringString(&gList), (size_t)DStringLength(&gList));
  StagedFileStartup();
  if (access(list, F_OK) == 0)
    FuzzFail("the staged list was not deleted");
  if (CountEntries(gOutside) != 1)
    FuzzFail("a staged pair wrote outside the kits folder");
  char keep[400];
  snprintf(keep, sizeof keep, "%s/keep.txt", gOutside);
  FILE *f = fopen(keep, "rb");
  char text[8] = {0};
  if (!f || fread(text, 1, sizeof text - 1, f) != 4 || strcmp(text, "keep") != 0)
    FuzzFail("a staged pair changed a file outside the temporary folder");
  fclose(f);
  if (CountEntries(gRoot) != 3)
    FuzzFail("a staged pair wrote beside the folders");
  CkptEnd();
  return 0;
}
