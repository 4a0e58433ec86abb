/*
** Fuzzing harness: the small files the analytics read.  The input is, at
** once, a database key file, a session's .pid file and a process status
** line.
**   Key file: the serialiser refuses it with "no database key" exactly when
**   it is not 44 Base64 characters ending in "=" (checked here on its own
**   terms), and then before it writes anything (its folder lies below a
**   file here, so an accepted key fails on the folder instead).
**   .pid file: the number read is what strtoll reads from the first 63
**   bytes, or -1; beside a database, a number at or below 0 or above
**   INT_MAX never makes it in use.
**   Status line: the state letter is the byte after the last ") ".
*/
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <ctype.h>
#include <unistd.h>

#include <string>

#include "analytics/serialiser.h"
#include "analytics/uploader.h"
#include "fuzz.h"

using namespace Velmont::Analytics;

namespace {

std::string folder;

void Put(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    FuzzFail("cannot write a scratch file");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

bool KeyText(const std::string &text) {
  if (text.size() != 44 || text.back() != '=')
    return false;
  for (size_t i = 0; i < 43; i++)
    if (!isalnum((unsigned char)text[i]) && text[i] != '+' && text[i] != '/')
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char name[] = "/tmp/orvan-fuzz-analyticsfiles-XXXXXX";
  if (!mkdtemp(name))
    FuzzFail("no scratch folder");
  folder = name;
  Put(folder + "/file", "a file, not a folder");
  atexit([] {
    for (const char *file : {"/file", "/key", "/s.pid"})
      unlink((folder + file).c_str());
    rmdir(folder.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (folder.empty())
    LLVMFuzzerInitialize(nullptr, nullptr);

  // The key file.
  Put(folder + "/key", text);
  if (IsDatabaseKeyText(text.data(), text.size()) != KeyText(text))
    FuzzFail("the key test disagrees with the key's form");
  try {
    AnalyticsSerialiserSQLite("Fuzz", "app", "1", "linux", "now", folder + "/file/below", folder + "/key");
    FuzzFail("a serialiser was made below a file");
  } catch (const AnalyticsSerialiserException &e) {
    const bool refused = strcmp(e.what(), "AnalyticsSerialiserSQLite: no database key") == 0;
    if (refused == KeyText(text))
      FuzzFail("the key file was judged wrongly");
  }

  // The .pid file.
  char prefix[64];
  size_t n = size < 63 ? size : 63;
  memcpy(prefix, data, n);
  prefix[n] = 0;
  char *end;
  errno = 0;
  long long expected = strtoll(prefix, &end, 10);
  if (end == prefix || errno == ERANGE)
    expected = -1;
  const int64_t number = ParseProcessFileNumber(text.data(), text.size());
  if (number != expected)
    FuzzFail("the process number differs from strtoll's");
  Put(folder + "/s.pid", text);
  const bool inUse = AnalyticsUploader::isInUse(folder + "/s.db");
  if (inUse && (number <= 0 || number > INT_MAX))
    FuzzFail("a number that names no single process made a database in use");

  // The status line.
  const char state = ProcessStateLetter(text.data(), text.size());
  const size_t close = text.rfind(')');
  const char after = (close != std::string::npos && close + 2 < size && text[close + 1] == ' ') ? text[close + 2] : 0;
  if (state != after)
    FuzzFail("the state letter is not the byte after the last \") \"");
  return 0;
}
