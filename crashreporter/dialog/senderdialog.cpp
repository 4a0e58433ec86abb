// The crash-report dialog: its window, the background upload and saving.
#include <velmont/breakpad/senderdialog.h>

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressDialog>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <velmont/breakpad/bundle.h>
#include <velmont/breakpad/json.h>

namespace Velmont::Breakpad {

namespace {

// The busy indicator of an upload: Escape asks to cancel, as its button
// does, instead of hiding it while the upload goes on.
class UploadProgressDialog : public QProgressDialog {
 public:
  using QProgressDialog::QProgressDialog;
  // Escape makes QDialog call reject(), whose base version would hide the window and end exec().
  // Emitting canceled() puts the key on the same path as the button, to uploadCancelled.
  void reject() override { emit canceled(); }
};

}  // namespace

const char MinidumpSenderDialog::kDefaultLogoPath[] = ":/breakpad/images/VelmontLogo.bmp";
// Until the maker names one: an address that can never be delivered.
const char MinidumpSenderDialog::kSupportAddress[] = "crash-support@velmont.invalid";

MinidumpSenderDialog::MinidumpSenderDialog(const std::string &minidumpPath,
                                           const MinidumpMetaData &metaData,
                                           const QString &logoPath)
    : minidumpPath(minidumpPath), metaData(metaData), logoPath(logoPath) {
  build();
}

MinidumpSenderDialog::MinidumpSenderDialog(const std::string &minidumpPath,
                                           const MinidumpMetaData &metaData)
    : MinidumpSenderDialog(minidumpPath, metaData, QString()) {}

MinidumpSenderDialog::~MinidumpSenderDialog() = default;

// The order of the items matters to TaviMinidumpSenderDialog, which edits them by index: in
// infoLayout the logo is 0 and the text 1, in the button row Send, Don't Send and Save Report are
// 0, 1 and 2.
void MinidumpSenderDialog::build() {
  setModal(true);
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  // One arg() call with both values fills the two places in a single pass, so a "%2" inside the
  // product name is not replaced by the version.
  setWindowTitle(QStringLiteral("%1 %2 Issue Reporter")
                     .arg(QString::fromLatin1(metaData.productName().c_str()),
                          QString::fromLatin1(metaData.productVersion().c_str())));

  auto *layout = new QVBoxLayout(this);
  auto *upper = new QGroupBox(this);
  auto *lower = new QGroupBox(this);
  layout->addWidget(upper);
  layout->addWidget(lower);

  infoLayout = new QVBoxLayout(upper);
  auto *logo = new QLabel(upper);
  logo->setAlignment(Qt::AlignCenter);
  QPixmap image(logoPath.isEmpty() ? QString::fromLatin1(kDefaultLogoPath) : logoPath);
  // An image that fails to load leaves an empty label in place, so the positions in infoLayout
  // stay the same.
  if (!image.isNull())
    logo->setPixmap(image);
  infoLayout->addWidget(logo);
  infoLayout->addWidget(new QLabel(
      QStringLiteral("This report is for development purposes only and you will not be "
                     "contacted.\nFor support, please contact ") +
          QString::fromLatin1(kSupportAddress),
      upper));

  auto *buttons = new QHBoxLayout(lower);
  sendButton = new QPushButton(QStringLiteral("Send"), lower);
  sendButton->setToolTip(QStringLiteral(
      "Attempts to send the crash report to the Velmont. Requires internet connection."));
  dontSendButton = new QPushButton(QStringLiteral("Don't Send"), lower);
  dontSendButton->setToolTip(
      QStringLiteral("Do not send the crash report to the Velmont. Closes the dialog."));
  auto *saveButton = new QPushButton(QStringLiteral("Save Report..."), lower);
  saveButton->setToolTip(QStringLiteral("Save the crash report offline as JSON. This can be "
                                        "submitted to the Velmont at a later date."));
  buttons->addWidget(sendButton);
  buttons->addWidget(dontSendButton);
  buttons->addWidget(saveButton);
  connect(sendButton, &QPushButton::clicked, this, &MinidumpSenderDialog::accept);
  connect(dontSendButton, &QPushButton::clicked, this, &MinidumpSenderDialog::reject);
  connect(saveButton, &QPushButton::clicked, this, &MinidumpSenderDialog::saveClicked);
}

void MinidumpSenderDialog::prepareReport() {}

// prepareReport has to run first, because the task gets a copy of metaData and later changes to
// the member don't reach it. QDialog::accept is not called, which is what keeps the window open.
// The outcome arrives through the watcher's signals, after this function has returned.
void MinidumpSenderDialog::accept() {
  prepareReport();
  progressDialog = new UploadProgressDialog(QStringLiteral("Uploading crash report..."),
                                            QStringLiteral("Cancel"), 0, 0, this,
                                            Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  progressDialog->setWindowTitle(QStringLiteral("Uploading Crash Report"));
  // Cancel only asks: the indicator stays until the upload has ended.
  disconnect(progressDialog, SIGNAL(canceled()), progressDialog, SLOT(cancel()));
  connect(progressDialog, &QProgressDialog::canceled, this, &MinidumpSenderDialog::uploadCancelled);
  // Both signals are connected before setFuture below; the other way round, a quick upload could
  // finish unnoticed.
  auto *watcher = new QFutureWatcher<MinidumpUploadResult>(this);
  connect(watcher, &QFutureWatcherBase::started, this, &MinidumpSenderDialog::uploadStarted);
  connect(watcher, &QFutureWatcherBase::finished, this, &MinidumpSenderDialog::uploadFinished);
  // The task works on copies taken now.
  uploadCancel = std::make_shared<std::atomic<bool>>(false);
  // The flag is new for each send, so an earlier cancel doesn't stop this upload. The lambda holds
  // its own shared_ptr, which keeps the raw pointer given to uploadMinidump valid while the task
  // runs.
  uploadFuture = QtConcurrent::run(
      QThreadPool::globalInstance(),
      [path = minidumpPath, data = metaData, cancel = uploadCancel] {
        return uploadMinidump(path, data, cancel.get());
      });
  watcher->setFuture(uploadFuture);
}

void MinidumpSenderDialog::uploadStarted() {
  // exec() runs a nested event loop in which the watcher's finished signal is delivered, so
  // uploadFinished runs before this call returns.
  progressDialog->exec();
}

void MinidumpSenderDialog::uploadCancelled() {
  // The pointer is null until the first send. The flag is atomic because the GUI thread sets it
  // while the worker thread holds the same object.
  if (uploadCancel)
    uploadCancel->store(true);
  progressDialog->setLabelText(QStringLiteral("Cancelling upload..."));
}

void MinidumpSenderDialog::uploadFinished() {
  // Hides the indicator, which ends the loop in uploadStarted, before an outcome box opens. The
  // task is over by now, so result() below doesn't block.
  progressDialog->reset();
  MinidumpUploadResult result = uploadFuture.result();
  // Cancelled: the report stays as it was, for a later send.
  if (result.cancelled)
    return;
  if (result.succeeded) {
    // The report can't be sent twice from one dialog. The renamed button is still connected to
    // reject(), so the dialog's result is Rejected even after a successful send.
    sendButton->setEnabled(false);
    dontSendButton->setText(QStringLiteral("Close"));
    dontSendButton->setToolTip(QStringLiteral("Closes the dialog."));
    inform(QStringLiteral("Upload Succeeded"),
           QStringLiteral("We have successfully received the crash report. Thanks!"));
    return;
  }
  // Just the label and the tool tip change: a resend goes through accept() again, with a new
  // prepareReport, watcher and flag.
  sendButton->setText(QStringLiteral("Resend"));
  sendButton->setToolTip(QStringLiteral(
      "Attempts to resend the crash report to the Velmont. Requires internet connection."));
  QString text;
  if (!result.errorMessages.empty()) {
    text = QStringLiteral("The upload failed with the following error(s):\n");
    // Errors "first 3" and "second 3" become the lines " - first 3" and " - second 3" under the
    // heading.
    for (const std::string &error : result.errorMessages)
      text += QStringLiteral(" - ") +
              QString::fromLatin1(error.data(), static_cast<int>(error.size())) +
              QLatin1Char('\n');
  } else {
    text = QStringLiteral("The upload failed for an unknown reason. Please try again.");
  }
  inform(QStringLiteral("Upload Failed"), text);
}

void MinidumpSenderDialog::saveClicked() {
  // baseName() stops at the first dot and drops the folder: "1234.abc.dmp" in some folder is
  // proposed as "1234".
  QString proposed =
      QFileInfo(QString::fromLatin1(minidumpPath.data(), static_cast<int>(minidumpPath.size())))
          .baseName();
  QString fileName = QFileDialog::getSaveFileName(this, QStringLiteral("Save File"), proposed);
  if (fileName.isEmpty())
    return;
  saveMinidumpBundle(fileName);
}

bool MinidumpSenderDialog::buildReportBundle(QVariantMap &bundle, QString &error) {
  prepareReport();
  // The namespace is needed: the member of the same name hides the free function.
  return Breakpad::buildReportBundle(minidumpPath, metaData, signingBlockPath(), bundle, error);
}

void MinidumpSenderDialog::saveMinidumpBundle(QString fileName) {
  QVariantMap bundle;
  QString error;
  // The bundle is built and turned into text before the target is opened, because opening
  // truncates it. A failure in either step leaves an earlier file at fileName untouched.
  if (!buildReportBundle(bundle, error)) {
    inform(QStringLiteral("Save Failed"), error);
    return;
  }
  bool written = false;
  QByteArray text = Json::write(bundle, written);
  if (!written) {
    inform(QStringLiteral("Save Failed"), QStringLiteral("Couldn't serialise crash report data."));
    return;
  }
  QFile file(fileName);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    inform(QStringLiteral("Save Failed"),
           QStringLiteral("Failed to save crash report bundle to '%1'").arg(fileName));
    return;
  }
  file.write(text);
}

void MinidumpSenderDialog::inform(const QString &title, const QString &text) {
  QMessageBox::information(this, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

}  // namespace Velmont::Breakpad
