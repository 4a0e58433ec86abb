// The crash-report dialog: tells the user a report exists and offers to
// send it (on a worker thread of Qt's global pool, behind a busy indicator
// whose "Cancel" stops the upload and keeps the report for a later send),
// not to send it, or to save it as a report bundle.
#ifndef VELMONT_BREAKPAD_SENDERDIALOG_H
#define VELMONT_BREAKPAD_SENDERDIALOG_H

#include <atomic>
#include <memory>
#include <string>

#include <QDialog>
#include <QFuture>
#include <QString>
#include <QVariantMap>

#include <velmont/breakpad/metadata.h>
#include <velmont/breakpad/upload.h>

class QProgressDialog;
class QPushButton;
class QVBoxLayout;

namespace Velmont::Breakpad {

class MinidumpSenderDialog : public QDialog {
  Q_OBJECT

 public:
  // A modal, always-on-top window titled "<product> <version> Issue
  // Reporter".  A null or empty logo path selects kDefaultLogoPath.
  MinidumpSenderDialog(const std::string &minidumpPath, const MinidumpMetaData &metaData,
                       const QString &logoPath);
  MinidumpSenderDialog(const std::string &minidumpPath, const MinidumpMetaData &metaData);
  ~MinidumpSenderDialog() override;

  // Starts an upload; the dialog stays open.
  void accept() override;
  // Called at the start of every send and every bundle build; derived
  // dialogs add the user's input to metaData here.
  virtual void prepareReport();
  // Builds the report bundle (calling prepareReport first): false with
  // error set when a file cannot be read.
  bool buildReportBundle(QVariantMap &bundle, QString &error);

  static const char kDefaultLogoPath[];
  static const char kSupportAddress[];

 private slots:
  void uploadStarted();
  void uploadFinished();
  // "Cancel" (or Escape) in the busy indicator: the upload is asked to
  // stop; the indicator stays until it has (a second or so).
  void uploadCancelled();
  void saveClicked();
  // Builds the bundle and writes it to fileName without asking; failures
  // are shown in a "Save Failed" box.
  void saveMinidumpBundle(QString fileName);

 protected:
  std::string minidumpPath;
  MinidumpMetaData metaData;
  QString logoPath;
  QPushButton *sendButton = nullptr;
  QPushButton *dontSendButton = nullptr;
  QVBoxLayout *infoLayout = nullptr;
  QProgressDialog *progressDialog = nullptr;
  QFuture<MinidumpUploadResult> uploadFuture;
  // The cancel flag of the most recent upload, shared with its task.
  std::shared_ptr<std::atomic<bool>> uploadCancel;

 private:
  void build();
  void inform(const QString &title, const QString &text);
};

}  // namespace Velmont::Breakpad

#endif
