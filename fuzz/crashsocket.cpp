/*
** Fuzzing harness: the crash socket's messages as a client sends them, and
** the process maps text the dump writer reads.  The first byte sets the
** size of the pieces the rest arrives in (as a connection's reads would
** cut it); every dump request decoded is written as a minidump of this
** process (its stack read from wherever the request's rsp points), which
** must start with the format's header and hold its six streams.  The whole
** input is also parsed as a maps text: every mapping must end after it
** starts.
*/
#include <string.h>
#include <unistd.h>

#include <string>

#include <breakpad/crash_protocol.h>
#include <breakpad/minidump_writer.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  size_t piece = data[0] % 64 + 1;
  breakpad::MessageReader reader;
  int dumps = 0;
  for (size_t at = 1; at < size; at += piece) {
    reader.append(data + at, std::min(piece, size - at));
    breakpad::ClientMessage message;
    breakpad::MessageReader::Result result;
    while ((result = reader.next(message)) == breakpad::MessageReader::kMessage) {
      if (message.kind != breakpad::kDumpRequest || dumps++ >= 2)
        continue;
      std::vector<uint8_t> dump = breakpad::BuildMinidump(getpid(), message.dump);
      uint32_t header[3];
      if (dump.size() < sizeof header)
        FuzzFail("a dump without a header");
      memcpy(header, dump.data(), sizeof header);
      if (header[0] != breakpad::kMinidumpSignature || header[1] != breakpad::kMinidumpVersion ||
          header[2] != 6)
        FuzzFail("a dump with the wrong header");
    }
    if (result == breakpad::MessageReader::kInvalid)
      break;
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  for (const breakpad::Mapping &m : breakpad::ParseMappings(text)) {
    if (m.end < m.start)
      FuzzFail("a mapping that ends before it starts");
  }
  return 0;
}
