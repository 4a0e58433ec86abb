/*
** Fuzzing harness: the engine's own command-line options (":config" and
** ":path", name=folder).  The input is the program's words, separated by
** zero bytes (the module path comes first).  The words are stored and the
** engine's option table applied; a configuration folder kept must be the
** value of a "-config:" word, and a system path may only change to an
** absolute folder that exists.  The system paths are put back after each
** input.
*/
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/cline.h>
#include <brevik/syspath.h>
#include <orvan/session.h>

#include "fuzz.h"

namespace {

/* True for a word of the option name (lower case), as the store matches it. */
bool OptionIs(const char *word, const char *name) {
  if (word[0] != '-')
    return false;
  size_t i = 0;
  for (; name[i]; i++)
    if ((word[1 + i] | 0x20) != name[i])
      return false;
  return word[1 + i] == ':';
}

bool IsFolder(const char *path) {
  struct stat st;
  return path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  if (!NFileStartup())
    FuzzFail("the file layer did not start");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  int n = 0;
  const char **words = FuzzWords(data, size, &n);

  static std::string before[64];
  int32_t rows = FileSystemPathCount() < 64 ? FileSystemPathCount() : 64;
  for (int32_t row = 0; row < rows; row++) {
    const char *path = FileSystemPath(FileSystemPathByIndex(row));
    before[row] = path ? path : "";
  }
  CLineStripArgs(n, words);
  OrvanApplyOptions();
  const char *folder = OrvanConfigFolder();
  if (folder) {
    bool given = false;
    for (int i = 1; i < n; i++)
      given |= OptionIs(words[i], "config") && strcmp(words[i] + 8, folder) == 0;
    if (!given)
      FuzzFail("the configuration folder is no -config: value");
  }
  for (int32_t row = 0; row < rows; row++) {
    SystemPath index = FileSystemPathByIndex(row);
    const char *path = FileSystemPath(index);
    if (before[row] != (path ? path : "")) {
      if (!FileSystemPathCanBeReset(index) || !path || !IsFolder(path))
        FuzzFail("a system path was changed to something that is no folder");
      FileSetSystemPath(index, NULL);
    }
  }
  CkptEnd();
  return 0;
}
