// Minidumps of a crashed client process, in the published minidump format.
//
// A dump holds six streams: SystemInfo (AMD64 on the Linux platform id,
// with the kernel's uname as its service-pack text), Exception (the
// crashing thread, the signal as exception code, si_code as flags, the
// fault address and the thread's context), ThreadList (that thread with its
// stack), MemoryList (the stack), ModuleList (each file with an executable
// mapping in /proc/<pid>/maps, from its lowest to its highest mapped
// address) and MiscInfo (the process id).  The stack is read with
// process_vm_readv: up to 64 KiB from the thread's rsp, within the mapping
// that holds it.
#ifndef BREAKPAD_MINIDUMP_WRITER_H
#define BREAKPAD_MINIDUMP_WRITER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <breakpad/crash_protocol.h>

namespace breakpad {

// Stream types of the minidump format.
enum MinidumpStreamType : uint32_t {
  kThreadListStream = 3,
  kModuleListStream = 4,
  kMemoryListStream = 5,
  kExceptionStream = 6,
  kSystemInfoStream = 7,
  kMiscInfoStream = 15,
};

constexpr uint32_t kMinidumpSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kMinidumpVersion = 0xA793;
constexpr uint16_t kProcessorAMD64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr size_t kMaxStackBytes = 64 * 1024;

// One line of /proc/<pid>/maps.
struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  bool executable = false;
  std::string path;  // "" for anonymous memory
};

// The lines of a maps text; lines that do not parse are skipped.
std::vector<Mapping> ParseMappings(const std::string &maps);

// The dump of the request's thread of process pid as bytes.
std::vector<uint8_t> BuildMinidump(pid_t pid, const DumpRequest &request);

// Writes BuildMinidump into folder as "<random uuid>.dmp", created
// exclusively, never through a link, mode 0600.  True with path set to the
// file; false with error set to the system's reason (nothing is left
// behind).
bool WriteMinidump(const std::string &folder, pid_t pid, const DumpRequest &request,
                   std::string &path, std::string &error);

// Reads a dump back by its path as only the dump written may be read: never
// through a link, and only a regular file of the effective user (the dump
// folder may be one that others can write to, and a file put in the dump's
// place is not the dump).  True with bytes set to the whole file.
bool ReadMinidumpFile(const std::string &path, std::string &bytes);
// Reads the regular file at path whole, links followed (the report's other
// files, which the user names).
bool ReadRegularFile(const std::string &path, std::string &bytes);

}  // namespace breakpad

#endif
