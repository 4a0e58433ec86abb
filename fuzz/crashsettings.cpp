/*
** Fuzzing harness: the product dialog's settings file
** "kaleidora_crash_reporter.cfg", which remembers the last e-mail address.
** The input is the file.  What is read must be at most 256 bytes, hold no
** zero byte, and be the file's own beginning.
*/
#include <string>

#include <velmont/breakpad/tavidialog.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = std::string(FuzzScratchFolder()) + "/kaleidora_crash_reporter.cfg";
  FuzzWriteFile(path.c_str(), data, size);
  const std::string read = Velmont::Breakpad::TaviMinidumpSenderDialog::readSettingsFile(path);
  const std::string file(reinterpret_cast<const char *>(data), size);
  if (read.size() > 256 || read.find('\0') != std::string::npos || file.compare(0, read.size(), read) != 0)
    FuzzFail("the remembered address is not the file's beginning");
  if (read.size() < 256 && read.size() < file.size() && file[read.size()] != '\0')
    FuzzFail("the address stopped before a zero byte or the limit");
  return 0;
}
