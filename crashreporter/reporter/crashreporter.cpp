// The crash reporter's process-wide state and the server's notifications.
#include <velmont/breakpad/crashreporter.h>

#include <fcntl.h>
#include <unistd.h>

#include <velmont/base/osutils.h>

namespace Velmont::Breakpad {

// Holds the state that the server's callbacks share with CrashReporter::run(). A dump request
// stamps the metadata and records the dump's path; a client's exit posts the quit message that
// ends run()'s wait, after which run() reports the recorded path. The connect and upload callbacks
// only log.
Exception::~Exception() = default;

std::string recordedMinidumpPath;
// run() sets this before it starts the server, because the exit callback posts to this id.
uint32_t messageLoopThreadId = 0;
std::mutex reportMutex;

const char kLogSeparator[] =
    "---------------------------------------------------------------------------------------";
// sizeof counts the terminating null, so 87 dashes give 88.
static_assert(sizeof kLogSeparator == 88);

// Byte 0xE9 becomes 0xFFE9, not 0x00E9; the mask drops the higher bits that sign extension sets
// where wchar_t is 32 bits wide.
std::wstring widenBytes(const std::string &bytes) {
  std::wstring text;
  text.reserve(bytes.size());
  // A byte above 127 is sign-extended, as a char widened to a wide char is.
  for (char c : bytes)
    text += static_cast<wchar_t>(static_cast<int16_t>(static_cast<signed char>(c)) & 0xFFFF);
  return text;
}

bool environmentFileExists(const char *name) {
  std::string path;
  if (!Base::GetEnvironmentValue(name, path))
    return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

namespace {

const void *Pointer(const void *p) {
  return p;
}

}  // namespace

void onClientConnectedCallback(void *context, const breakpad::ClientInfo *client) {
  Log::Line(Log::Message) << "Breakpad server onClientConnectedCallback";
  Log::Line(Log::Message) << "\tcontext     = " << Pointer(context);
  Log::Line(Log::Message) << "\tclient_info = " << Pointer(client);
  Log::Line(Log::Message) << "\tPID       = " << static_cast<unsigned>(client->pid());
}

void onClientDumpRequestCallback(void *context, const breakpad::ClientInfo *client,
                                 const std::wstring *filePath) {
  std::string path;
  // Keeping the low byte reverses widenBytes: 0xFFE9 becomes 0xE9 again.
  for (wchar_t c : *filePath)
    path += static_cast<char>(static_cast<uint32_t>(c) & 0xFF);
  {
    // One lock covers the stamp and the path, so run(), which copies both under it, never pairs a
    // new path with an old stop time.
    std::lock_guard<std::mutex> lock(reportMutex);
    (*static_cast<MinidumpMetaData **>(context))->stampStopTime();
    // A later request overwrites the path, so run() reports just the last dump.
    recordedMinidumpPath = path;
  }
  Log::Line(Log::Message) << "Breakpad server onClientDumpRequestCallback";
  Log::Line(Log::Message) << "\tcontext     = " << Pointer(context);
  Log::Line(Log::Message) << "\tclient_info = " << Pointer(client);
  Log::Line(Log::Message) << "\tPID         = " << static_cast<unsigned>(client->pid());
  Log::Line(Log::Message) << "\tfile_path   = " << path;
}

void onClientExitedCallback(void *context, const breakpad::ClientInfo *client) {
  Log::Line(Log::Message) << "Breakpad server onClientExitedCallback";
  Log::Line(Log::Message) << "\tcontext     = " << Pointer(context);
  Log::Line(Log::Message) << "\tclient_info = " << Pointer(client);
  Log::Line(Log::Message) << "\t\tPID       = " << static_cast<unsigned>(client->pid());
  Log::Line(Log::Message) << "Exiting reporter since client has exited";
  // The 0 becomes run()'s exit code.
  postThreadMessage(messageLoopThreadId, kQuitMessage, 0);
}

void onClientUploadRequestCallback(void *context, uint32_t crashId) {
  Log::Line(Log::Message) << "Breakpad server onClientUploadRequestCallback";
  Log::Line(Log::Message) << "\tcontext  = " << Pointer(context);
  Log::Line(Log::Message) << "\tcrash_id = " << crashId;
}

}  // namespace Velmont::Breakpad
