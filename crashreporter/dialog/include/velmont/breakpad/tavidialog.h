// The product's crash-report dialog: the product notice, an optional e-mail
// address and comments, no "Save Report...".  It remembers the last address
// sent in "kaleidora_crash_reporter.cfg" in the folder "ORVAN_PREFS_DIR"
// names, and leaves the command log out of what it sends.
#ifndef VELMONT_BREAKPAD_TAVIDIALOG_H
#define VELMONT_BREAKPAD_TAVIDIALOG_H

#include <string>

#include <velmont/breakpad/senderdialog.h>

class QLineEdit;
class QPlainTextEdit;

namespace Velmont::Breakpad {

class TaviMinidumpSenderDialog : public MinidumpSenderDialog {
  Q_OBJECT

 public:
  TaviMinidumpSenderDialog(const std::string &minidumpPath, const MinidumpMetaData &metaData);
  ~TaviMinidumpSenderDialog() override;

  // Adds "UserComments" and "UserEmail" (Latin-1, "?" beyond it), drops the
  // command log, and remembers the address.
  void prepareReport() override;

  static const char kProductName[];
  static const char kSettingsFileName[];
  // The remembered address in a settings file: its first 256 bytes up to
  // the first zero byte; "" when it cannot be read.
  static std::string readSettingsFile(const std::string &path);

 private:
  QPlainTextEdit *commentsEdit = nullptr;
  QLineEdit *emailEdit = nullptr;
  std::string settingsFilePath;
  std::string rememberedEmail;
};

}  // namespace Velmont::Breakpad

#endif
