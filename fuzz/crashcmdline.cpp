/*
** Fuzzing harness: the crash reporter's command line.  The input's words
** (split at zero bytes) are the argument vector the reporter is built
** from; the server is made but never started.  Any count but three must
** fail with the reporter's exception naming the count; with three, the
** mode must be interactive exactly when atoi reads the third as 1.
*/
#include <stdlib.h>

#include <string>
#include <vector>

#include <velmont/breakpad/crashreporter.h>

#include "fuzz.h"

namespace {

struct NoDialog {
  NoDialog(const std::string &, const Velmont::Breakpad::MinidumpMetaData &) {}
  int exec() { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size && words.size() <= 8; i++) {
    if (data[i] == 0)
      words.emplace_back();
    else
      words.back() += static_cast<char>(data[i]);
  }
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  unsetenv("VL_CRASH_DUMP_PATH");
  Velmont::Breakpad::MinidumpMetaData metaData("Orvan", "1", "linux", "b");
  try {
    Velmont::Breakpad::CrashReporter<NoDialog> reporter(metaData, argc, argv.data());
    if (argc != 3)
      FuzzFail("a wrong argument count was taken");
    if (reporter.interactive() != (atoi(argv[2]) == 1))
      FuzzFail("the mode is not what atoi reads");
  } catch (const Velmont::Breakpad::Exception &e) {
    if (argc == 3)
      FuzzFail("three arguments refused");
    if (e.GetUserMessage().find("(" + std::to_string(argc) + " provided)") == std::string::npos)
      FuzzFail("the refusal does not name the count");
  }
  return 0;
}
