/*
** The replay main of a fuzzing harness, linked where libFuzzer is not (the
** normal g++ build): runs the harness once over each file named on the
** command line, or over each file of a named folder, and reports how many
** it ran.  Any crash or sanitizer report ends the run as a failure.
*/
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

bool ReadFile(const std::string &path, std::vector<uint8_t> *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out->insert(out->end(), buf, buf + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// The files to run: a file as it is, a folder's regular files in name order.
bool Collect(const std::string &path, std::vector<std::string> *files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return true;
  }
  DIR *d = opendir(path.c_str());
  if (!d)
    return false;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) {
    std::string full = path + "/" + e->d_name;
    if (e->d_name[0] != '.' && stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      names.push_back(full);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  files->insert(files->end(), names.begin(), names.end());
  return true;
}

}  // namespace

// Harnesses without one-time set-up need no initialiser of their own.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *, char ***) { return 0; }

int main(int argc, char **argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++)
    if (!Collect(argv[i], &files)) {
      fprintf(stderr, "replay: cannot read %s\n", argv[i]);
      return 2;
    }
  if (files.empty()) {
    fprintf(stderr, "replay: no inputs (usage: %s file-or-folder...)\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> data;
  for (const std::string &f : files) {
    if (!ReadFile(f, &data)) {
      fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 2;
    }
    // A copy of exactly the input's size, so reads past it are caught.
    uint8_t *copy = static_cast<uint8_t *>(malloc(data.size() ? data.size() : 1));
    if (!data.empty())
      memcpy(copy, data.data(), data.size());
    LLVMFuzzerTestOneInput(copy, data.size());
    free(copy);
  }
  printf("replay: %zu inputs\n", files.size());
  return 0;
}
