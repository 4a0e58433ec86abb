// The crash reporter: hosts the crash-generation server on the product's
// crash socket, records the dump a client asks for, and when that client
// exits shows the product's sender dialog (interactive mode) or uploads the
// report at once.
//
//   velmontcrashreporter <minidump destination directory> <interactive mode>
//
// Every line goes to the log (velmont/log.h) on channel 0.
#ifndef VELMONT_BREAKPAD_CRASHREPORTER_H
#define VELMONT_BREAKPAD_CRASHREPORTER_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ios>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include <QApplication>
#include <boost/core/demangle.hpp>

#include <breakpad/crash_generation_server.h>
#include <velmont/base/exception.h>
#include <velmont/breakpad/dumpfolder.h>
#include <velmont/breakpad/messageloop.h>
#include <velmont/breakpad/metadata.h>
#include <velmont/breakpad/upload.h>
#include <velmont/log.h>

namespace Velmont::Breakpad {

// The reporter's own failures.
class Exception : public Base::Exception {
 public:
  Exception() = default;
  Exception(const Exception &other) = default;
  ~Exception() override;
};

// The dump the last dump request wrote ("" until one did), and the thread
// whose message loop a client's exit ends.  reportMutex guards
// recordedMinidumpPath and the metadata the dump request stamps: the server
// thread may still take dumps while the main thread reports.
extern std::string recordedMinidumpPath;
extern uint32_t messageLoopThreadId;
extern std::mutex reportMutex;

// True when the variable is set and the file it names opens for reading.
bool environmentFileExists(const char *name);

// The server's notifications (they log what happened).  The dump request's
// context is a cell holding the address of the metadata to stamp.
void onClientConnectedCallback(void *context, const breakpad::ClientInfo *client);
void onClientDumpRequestCallback(void *context, const breakpad::ClientInfo *client,
                                 const std::wstring *filePath);
void onClientExitedCallback(void *context, const breakpad::ClientInfo *client);
void onClientUploadRequestCallback(void *context, uint32_t crashId);

// The separator line of the log: 87 "-".
extern const char kLogSeparator[];
// Each byte one wide character.
std::wstring widenBytes(const std::string &bytes);

template <class Dialog>
class CrashReporter {
 public:
  // Copies the metadata and reads the arguments (program, dump folder,
  // interactive mode: 1 as atoi reads it); the server is made, not started.
  // Throws Exception unless argc is 3.
  CrashReporter(const MinidumpMetaData &data, int argc, char **argv);
  ~CrashReporter();
  CrashReporter(const CrashReporter &) = delete;
  CrashReporter &operator=(const CrashReporter &) = delete;

  // Starts the server, waits for a client's exit, then reports the recorded
  // dump; the exit code (0, or -1 when the server or the wait failed).  A
  // server that does not start is logged with its reason (another reporter
  // runs, the socket's folder is refused, ...).
  int run();

  bool interactive() const { return interactiveMode; }

 private:
  std::unique_ptr<breakpad::CrashGenerationServer> crashServer;
  MinidumpMetaData metaData;
  bool interactiveMode = true;
  std::unique_ptr<MinidumpMetaData *> dumpContext;
  int argc_;
  char **argv_;
};

template <class Dialog>
CrashReporter<Dialog>::CrashReporter(const MinidumpMetaData &data, int argc, char **argv)
    : metaData(data),
      dumpContext(std::make_unique<MinidumpMetaData *>(&metaData)),
      argc_(argc),
      argv_(argv) {
  if (argc != 3) {
    Exception e;
    e << Base::ExceptionInfo<std::string>(
             "UserMessage", "Incorrect number of arguments (" + std::to_string(argc) +
                                " provided)\nShould be " + std::string(argc > 0 ? argv[0] : "") +
                                " <minidump destination directory> <interactive mode>")
      << Base::ExceptionInfo<std::string>("ThrowFile", "vlCrashReporterWindows")
      << Base::ExceptionInfo<int>("ThrowLine", 163)
      << Base::ExceptionInfo<std::string>(
             "ThrowFunction", "Velmont::Breakpad::CrashReporter<" +
                                  boost::core::demangle(typeid(Dialog).name()) +
                                  ">::CrashReporter");
    throw e;
  }
  Log::Line(Log::Message) << kLogSeparator;
  Log::Line(Log::Message) << "arg0: " << argv[0] << " (executable)";
  Log::Line(Log::Message) << "arg1: " << argv[1] << " (minidump destination directory)";
  Log::Line(Log::Message) << "arg2: " << argv[2] << " (interactive mode)";
  interactiveMode = atoi(argv[2]) == 1;
  std::wstring pipeName = crashPipeName(metaData.productName());
  std::wstring dumpFolder = widenBytes(resolveCrashDumpFolder(argv[1]));
  Log::Line(Log::Message) << kLogSeparator;
  Log::Line(Log::Message) << "Creating CrashGenerationServer";
  crashServer = std::make_unique<breakpad::CrashGenerationServer>(
      pipeName, onClientConnectedCallback, nullptr, onClientDumpRequestCallback,
      dumpContext.get(), onClientExitedCallback, nullptr, onClientUploadRequestCallback, nullptr,
      true, &dumpFolder);
}

template <class Dialog>
CrashReporter<Dialog>::~CrashReporter() {
  crashServer.reset();
  dumpContext.reset();
}

template <class Dialog>
int CrashReporter<Dialog>::run() {
  Log::Line(Log::Message) << "Starting CrashGenerationServer...";
  // The queue exists before the server starts, so a client that exits at
  // once still ends the loop.
  ThreadMessageQueue queue;
  messageLoopThreadId = queue.threadId();
  if (!crashServer->Start()) {
    Log::Line(Log::Error) << "failed to start";
    Log::Line(Log::Error) << "\treason: " << crashServer->error();
    return -1;
  }
  Log::Line(Log::Message) << "\tsuccess!";

  int exitCode = 0;
  for (;;) {
    Log::Line(Log::Message) << "alive... ";
    ThreadMessage message;
    int result = getThreadMessage(message);
    if (result == 0) {
      Log::Line(Log::Message) << "Received windows pump quit message";
      exitCode = static_cast<int>(message.param);
      break;
    }
    if (result == -1) {
      Log::Line(Log::Error) << "Windowing message pump error, 0x" << std::hex << errno;
      return -1;
    }
  }

  std::string dumpPath;
  std::unique_ptr<MinidumpMetaData> report;
  {
    std::lock_guard<std::mutex> lock(reportMutex);
    dumpPath = recordedMinidumpPath;
    report = std::make_unique<MinidumpMetaData>(metaData);
  }
  if (!dumpPath.empty()) {
    if (interactiveMode) {
      QApplication application(argc_, argv_);
      Dialog dialog(dumpPath, *report);
      dialog.exec();
    } else {
      uploadMinidump(dumpPath, *report);
    }
  }
  Log::Line(Log::Message) << "CrashGenerationServer shutting down";
  Log::Line(Log::Message) << "Exiting..." << exitCode;
  return exitCode;
}

}  // namespace Velmont::Breakpad

#endif
