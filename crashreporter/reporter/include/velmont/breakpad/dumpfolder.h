// Where the crash-generation host writes dumps, and the pipe it listens on.
#ifndef VELMONT_BREAKPAD_DUMPFOLDER_H
#define VELMONT_BREAKPAD_DUMPFOLDER_H

#include <string>

namespace Velmont::Breakpad {

// The dump folder: defaultFolder (not examined) unless "VL_CRASH_DUMP_PATH"
// names a usable folder, which is returned as it stands.  A missing folder
// is created with its parents.  A value that cannot be created, is not a
// folder, cannot be written to, or can be written to by other users without
// the sticky bit is refused with one Error line on the log naming the
// reason, and the default is used.
std::string resolveCrashDumpFolder(const std::string &defaultFolder);

// "\\.\pipe\" + the product name (each byte one code unit) +
// ".VL_PRODUCT_VERSION.BreakPad": the name the crashing product's handler
// connects to.
std::wstring crashPipeName(const std::string &productName);

}  // namespace Velmont::Breakpad

#endif
