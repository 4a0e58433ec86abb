// Operating-system queries: error texts, the user, the environment, the
// executable and loaded libraries, pauses and the counter.
#include <velmont/base/osutils.h>

#include <dlfcn.h>
#include <link.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <velmont/base/files.h>
#include <velmont/base/paths.h>
#include <velmont/base/throw.h>

namespace Velmont::Base {

namespace {

// The loader's message of this thread's last failed load or module query,
// and errno as that failure left it: while errno still holds that value,
// the failure is the thread's last error.
thread_local std::string tLoaderError;
thread_local int tLoaderErrno = 0;
// Needed beside the saved errno, whose initial 0 would otherwise match an errno of 0 before any
// loader failure.
thread_local bool tLoaderFailed = false;

// errno is saved after the text is copied, so the saved value is the one the thread holds on
// return, even if the copy changed it. GetLastErrorText relies on that match.
void NoteLoaderFailure(const char *text) {
  tLoaderError = text && *text ? text : "(unknown)";
  tLoaderErrno = errno;
  tLoaderFailed = true;
}

}  // namespace

bool IsWindowsVersion6OrLater() {
  return true;
}

void SleepMilliseconds(unsigned milliseconds) {
  // Split into whole seconds and nanoseconds: 1500 ms gives 1 s and 500000000 ns, which keeps the
  // second field below one second as nanosleep demands.
  struct timespec left = {static_cast<time_t>(milliseconds / 1000),
                          static_cast<long>(milliseconds % 1000) * 1000000L};
  // When a signal interrupts the sleep, nanosleep stores the remaining time in left, so the loop
  // sleeps only for the rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int CurrentProcessId() {
  return static_cast<int>(getpid());
}

std::string GetErrnoText(int errorNumber) {
  char buffer[1024];
  // This form of strerror_r may return a constant string and leave buffer untouched, so the
  // returned pointer must be used.
  const char *text = strerror_r(errorNumber, buffer, sizeof buffer);
  return text && *text ? std::string(text) : std::string("Unknown");
}

std::string GetLastErrorText() {
  // errno is read first, before another call can change it.
  int code = errno;
  if (tLoaderFailed && code == tLoaderErrno)
    return tLoaderError;
  // Gives null for a number that is no known error.
  if (!strerrorname_np(code))
    return "(unknown)";
  return GetErrnoText(code);
}

namespace {

// The password entry of the effective user, into a buffer the caller keeps.
bool OwnPasswordEntry(struct passwd &entry, std::string &buffer) {
  // The hint may be -1 when the system sets no limit; the search then starts with 1024 bytes.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd *found = nullptr;
    // The strings in entry point into buffer, so the caller must keep buffer alive and unchanged
    // while it reads them.
    int status = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (status == 0)
      return found != nullptr;
    // ERANGE means the buffer was too small, and it is doubled until it has passed 1 MiB. Any
    // other status ends the search.
    if (status != ERANGE || buffer.size() > (1u << 20))
      return false;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string GetCurrentUserName() {
  struct passwd entry;
  std::string buffer;
  if (!OwnPasswordEntry(entry, buffer) || !entry.pw_name)
    return std::string();
  return entry.pw_name;
}

std::string GetUserProfileFolder() {
  const char *home = getenv("HOME");
  // Only an absolute HOME is accepted; an unset, empty or relative one falls through to the
  // password entry.
  if (home && home[0] == '/')
    return home;
  struct passwd entry;
  std::string buffer;
  if (!OwnPasswordEntry(entry, buffer) || !entry.pw_dir || entry.pw_dir[0] != '/')
    return std::string();
  return entry.pw_dir;
}

bool GetEnvironmentValue(const std::string &name, std::string &value) {
  const char *text = getenv(name.c_str());
  if (!text)
    return false;
  // value is written only on success, so a caller's default survives a missing variable.
  value = text;
  return true;
}

std::string GetFullExecutablePath() {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminating null and cuts off silently. A result that fills the whole buffer
  // may therefore be incomplete and is treated as too long.
  if (n > 0 && static_cast<size_t>(n) < buffer.size()) {
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }
  if (n > 0)
    errno = ENAMETOOLONG;
  VL_BASE_THROW(Exceptions::OSException(GetLastErrorText()),
                "Velmont::Base::GetFullExecutablePath");
}

// On success path receives the module's file, on failure the error text, so the result must be
// checked before path is used as a path.
bool GetModulePath(ModuleHandle module, std::string &path) {
  struct link_map *map = nullptr;
  if (!module) {
    // dlinfo is not called for a null handle, so errno is set here to give the noted failure a
    // definite code.
    errno = EINVAL;
    NoteLoaderFailure("no library handle");
  } else if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) {
    NoteLoaderFailure(dlerror());
  } else if (map->l_name && map->l_name[0]) {
    path = map->l_name;
    return true;
  } else {
    // The program itself has no name in its link map.
    try {
      path = GetFullExecutablePath();
      return true;
    } catch (const Exception &) {
    }
  }
  path = GetLastErrorText();
  return false;
}

ModuleHandle LoadSharedLibrary(const std::string &path) {
  std::string local = path;
  ToForwardSlashes(local);
  // Clears an older message, so that the text noted below belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes unresolved functions fail here instead of at their first call, and RTLD_LOCAL
  // keeps the library's symbols from serving libraries loaded later.
  ModuleHandle module = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module)
    NoteLoaderFailure(dlerror());
  return module;
}

ModuleHandle LoadSharedLibraryFromFolders(const std::string &name,
                                          const std::vector<std::string> &folders) {
  // The first folder whose library loads wins. If none does, the noted error is that of the last
  // folder tried; an empty list notes nothing.
  for (const std::string &folder : folders) {
    if (ModuleHandle module = LoadSharedLibrary(JoinPath(folder, name)))
      return module;
  }
  return nullptr;
}

ModuleHandle LoadSharedLibraryFromFolders(const std::string &name,
                                          const std::vector<const char *> &folders) {
  for (const char *folder : folders) {
    // A null folder is treated as an empty one.
    if (ModuleHandle module = LoadSharedLibrary(JoinPath(folder ? folder : "", name)))
      return module;
  }
  return nullptr;
}

int64_t ReadCounter() {
  struct timespec now;
  // The monotonic clock does not jump when the system time is set, so differences stay meaningful,
  // but a value is no date.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t CounterDifference(int64_t later, int64_t earlier) {
  return later - earlier;
}

double CounterSeconds(int64_t ticks) {
  // Ticks are nanoseconds, so 1500000000 gives 1.5.
  return static_cast<double>(ticks) / 1e9;
}

}  // namespace Velmont::Base
