// velmontcrashreporter <minidump destination directory> <interactive mode>
//
// Hosts the crash socket of the product "Orvan" and reports the dump of a
// client that crashed: in interactive mode ("1") through the product's
// sender dialog, else by uploading it at once.  Exit codes: 0 after a
// client's exit, -1 when the server could not run, 2 for a failure the
// reporter reports (such as a wrong argument count) on standard error and
// in the log.
#include <iostream>
#include <string>
#include <utility>

#include <velmont/base/osutils.h>
#include <velmont/breakpad/crashreporter.h>
#include <velmont/breakpad/tavidialog.h>
#include <velmont/log.h>

using Velmont::Log;
using Velmont::Breakpad::CrashReporter;
using Velmont::Breakpad::MinidumpMetaData;
using Velmont::Breakpad::TaviMinidumpSenderDialog;

int main(int argc, char **argv) {
  try {
    MinidumpMetaData metaData("Orvan", "1804.0v0.541817", "linux", "2019-4-2T15:38:47");
    static const std::pair<const char *, const char *> attachments[] = {
        {"ORVAN_CMD_LOG", "CommandLog"}, {"ORVAN_CFG", "Config"}, {"ORVAN_GLINFO", "GlInfo"}};
    for (const auto &[variable, item] : attachments) {
      std::string path;
      if (Velmont::Breakpad::environmentFileExists(variable) &&
          Velmont::Base::GetEnvironmentValue(variable, path))
        metaData.setFileMetaDataItem(item, path);
    }
    CrashReporter<TaviMinidumpSenderDialog> reporter(metaData, argc, argv);
    return reporter.run();
  } catch (const Velmont::Base::Exception &e) {
    const std::string report = e.ReportText();
    std::cerr << report << std::flush;
    Log::Line(Log::Error) << report;
    return 2;
  }
}
