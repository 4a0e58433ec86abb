// Operating-system queries of the base utility layer: the version test,
// error texts, the user's name and profile folder, environment values, the
// paths of the executable and of loaded libraries, loading libraries from
// lists of folders, pausing, the process number and a high-resolution
// counter.  Every query returns its stated fallback and keeps no error
// state; only GetFullExecutablePath throws.  All use local buffers only, so
// any thread may call them.
#ifndef VELMONT_BASE_OSUTILS_H
#define VELMONT_BASE_OSUTILS_H

#include <cstdint>
#include <string>
#include <vector>

namespace Velmont::Base {

// A loaded shared library (what dlopen returns); null for none.
using ModuleHandle = void *;

// True: every system this runs on is past that version.
bool IsWindowsVersion6OrLater();
void SleepMilliseconds(unsigned milliseconds);
int CurrentProcessId();
// The C library's message for an error number ("Unknown error 9999" for a
// number it has no message for); "Unknown" when it gives none.
std::string GetErrnoText(int errorNumber);
// The message for the calling thread's last error: the loader's message
// after a failed library load or module query, else the text of errno;
// "(unknown)" for an error number the system does not know.
std::string GetLastErrorText();
// The name of the user the process runs as; "" on failure.
std::string GetCurrentUserName();
// The user's home folder: HOME when it is absolute, else the user's entry
// in the password database; "" on failure.
std::string GetUserProfileFolder();
// True with value set to the variable's text when name is set; false with
// value untouched otherwise.
bool GetEnvironmentValue(const std::string &name, std::string &value);
// The resolved path of the process's executable.  Throws
// Exceptions::OSException, with the system's text as its user message and
// the throw site, when the system cannot tell.
std::string GetFullExecutablePath();
// True with path set to the file of the loaded library; false with path set
// to GetLastErrorText() when module is not one.
bool GetModulePath(ModuleHandle module, std::string &path);
// Loads the library at path ("\" read as "/"), its symbols bound now and
// kept local; null on failure.
ModuleHandle LoadSharedLibrary(const std::string &path);
// LoadSharedLibrary(JoinPath(folder, name)) for each folder in order: the
// first library that loads, or null.
ModuleHandle LoadSharedLibraryFromFolders(const std::string &name,
                                          const std::vector<std::string> &folders);
ModuleHandle LoadSharedLibraryFromFolders(const std::string &name,
                                          const std::vector<const char *> &folders);
// A monotonic counter in nanosecond ticks.
int64_t ReadCounter();
int64_t CounterDifference(int64_t later, int64_t earlier);
double CounterSeconds(int64_t ticks);

}  // namespace Velmont::Base

#endif
