// The dump folder and the crash pipe's name.
#include <velmont/breakpad/dumpfolder.h>

#include <sys/stat.h>

#include <velmont/base/files.h>
#include <velmont/base/osutils.h>
#include <velmont/log.h>

namespace Velmont::Breakpad {

namespace {

std::string Refuse(const char *reason, const std::string &value, const std::string &fallback) {
  Log::Line(Log::Error, 0) << reason << value << "'. Defaulting to '" << fallback << "'";
  return fallback;
}

}  // namespace

std::string resolveCrashDumpFolder(const std::string &defaultFolder) {
  std::string value;
  if (!Base::GetEnvironmentValue("VL_CRASH_DUMP_PATH", value))
    return defaultFolder;
  // Made 0700 whatever mode is asked: a folder without search permission
  // takes no dumps.
  if (!Base::PathExists(value) && !Base::CreateDirectories(value, 0600))
    return Refuse("VL_CRASH_DUMP_PATH is set to non-existent and not creatable path '", value,
                  defaultFolder);
  if (!Base::IsDirectory(value))
    return Refuse("VL_CRASH_DUMP_PATH exists but is not a directory '", value, defaultFolder);
  if (!Base::IsWritable(value))
    return Refuse("VL_CRASH_DUMP_PATH exists but cannot be written to '", value, defaultFolder);
  // In a folder that anyone may write to, without the sticky bit, another
  // user could put something in a dump's place.
  struct stat st;
  if (stat(value.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
    return Refuse("VL_CRASH_DUMP_PATH can be written to by other users '", value, defaultFolder);
  return value;
}

std::wstring crashPipeName(const std::string &productName) {
  std::wstring name = L"\\\\.\\pipe\\";
  for (unsigned char byte : productName)
    name += static_cast<wchar_t>(byte);
  return name + L".VL_PRODUCT_VERSION.BreakPad";
}

}  // namespace Velmont::Breakpad
