// The product's crash-report dialog and its settings file.
#include <velmont/breakpad/tavidialog.h>

#include <fstream>

#include <QBoxLayout>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayoutItem>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpacerItem>

#include <velmont/base/osutils.h>

namespace Velmont::Breakpad {

const char TaviMinidumpSenderDialog::kProductName[] = "Kaleidora";
const char TaviMinidumpSenderDialog::kSettingsFileName[] = "kaleidora_crash_reporter.cfg";

namespace {

// Takes the item at index out of layout and deletes it with its widget.
void DeleteItem(QLayout *layout, int index) {
  // takeAt gives up ownership, or returns null when there is no such item. The widget is fetched
  // through the item, so it has to go first; deleting a null widget, as for a spacer, does
  // nothing.
  QLayoutItem *item = layout->takeAt(index);
  if (!item)
    return;
  delete item->widget();
  delete item;
}

// The 8-bit form of a box's text: Latin-1, "?" for what it cannot hold.
std::string Latin1(const QString &text) {
  QByteArray bytes = text.toLatin1();
  // The explicit size keeps zero bytes inside the text, which c_str-style copying would cut off.
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace

std::string TaviMinidumpSenderDialog::readSettingsFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::string();
  char bytes[256];
  // A file shorter than the buffer makes read() fail, yet gcount() still tells how many bytes
  // arrived, and the rest of the array is not used.
  in.read(bytes, sizeof bytes);
  std::string text(bytes, static_cast<size_t>(in.gcount()));
  return text.substr(0, text.find('\0'));
}

TaviMinidumpSenderDialog::TaviMinidumpSenderDialog(const std::string &minidumpPath,
                                                   const MinidumpMetaData &metaData)
    : MinidumpSenderDialog(minidumpPath, metaData) {
  setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);

  std::string prefs;
  // Without the variable settingsFilePath stays empty, which prepareReport takes as the sign to
  // store nothing.
  if (Base::GetEnvironmentValue("ORVAN_PREFS_DIR", prefs)) {
    QString path = QDir::toNativeSeparators(
        QDir(QFile::decodeName(prefs.c_str())).filePath(QString::fromLatin1(kSettingsFileName)));
    QByteArray bytes = QFile::encodeName(path);
    settingsFilePath.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
    rememberedEmail = readSettingsFile(settingsFilePath);
  }

  // Removes the base dialog's logo and text. Index 0 is used twice because the second item moves
  // up once the first is gone.
  DeleteItem(infoLayout, 0);
  DeleteItem(infoLayout, 0);
  const QString product = QString::fromLatin1(kProductName);
  auto *notice = new QLabel(
      QStringLiteral("<b>%1 has experienced an error and must shut down.</b><p>This should not "
                     "impact your session of FERNHOLLOW.</p><p>Press 'Send' to submit a crash "
                     "report to %1 development.</p>")
          .arg(product),
      this);
  notice->setTextFormat(Qt::RichText);
  infoLayout->insertWidget(0, notice);
  infoLayout->addSpacerItem(new QSpacerItem(60, 4, QSizePolicy::Minimum, QSizePolicy::Minimum));
  auto *row = new QBoxLayout(QBoxLayout::LeftToRight);
  row->addWidget(new QLabel(QStringLiteral("Email address (optional):"), this));
  emailEdit = new QLineEdit(this);
  emailEdit->setText(QString::fromLatin1(rememberedEmail.data(),
                                         static_cast<int>(rememberedEmail.size())));
  row->addWidget(emailEdit);
  infoLayout->addLayout(row);
  infoLayout->addWidget(new QLabel(QStringLiteral("Comments (ASCII only):"), this));
  commentsEdit = new QPlainTextEdit(this);
  commentsEdit->setMaximumHeight(80);
  infoLayout->addWidget(commentsEdit);

  setWindowTitle(product + QStringLiteral(" Crash Reporter"));
  // The layout sets the window's minimum size when it is activated, so this has to come after the
  // widgets are added and before that size is read and fixed.
  layout()->activate();
  setFixedSize(minimumSize());

  // No tool tips when the dialog opens, and no bundles from it.
  QLayout *buttons = sendButton->parentWidget()->layout();
  for (int i = 0; i < 2; i++) {
    if (QWidget *button = buttons->itemAt(i)->widget())
      button->setToolTip(QString());
  }
  // Item 2 is the save button. The other two must survive, since the base class changes them
  // through its pointers when an upload ends.
  DeleteItem(buttons, 2);
}

TaviMinidumpSenderDialog::~TaviMinidumpSenderDialog() = default;

void TaviMinidumpSenderDialog::prepareReport() {
  std::string commandLog;
  // Whether the variable is set decides; its value isn't used. An item with an empty path is left
  // out of the report.
  if (Base::GetEnvironmentValue("ORVAN_CMD_LOG", commandLog))
    metaData.setFileMetaDataItem("CommandLog", std::string());
  metaData.setFieldMetaDataItem("UserComments", Latin1(commentsEdit->toPlainText()));
  const std::string email = Latin1(emailEdit->text());
  metaData.setFieldMetaDataItem("UserEmail", email);
  // The address is stored before the upload starts, so it is remembered even if that upload fails
  // or is cancelled.
  if (settingsFilePath.empty())
    return;
  // Truncating means a shorter address leaves no tail of the old one, and an empty box clears the
  // remembered address. The cut at a zero byte matches what readSettingsFile would return.
  std::ofstream out(settingsFilePath, std::ios::binary | std::ios::trunc);
  if (out)
    out << email.substr(0, email.find('\0'));
}

}  // namespace Velmont::Breakpad
