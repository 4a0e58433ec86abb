// ctest program: own (its leak suppressions hold for its process alone)
// The sender dialogs on the offscreen platform, uploading to a loopback
// stand-in of the service: their windows, the outcome boxes and button
// changes, saving bundles, and the product dialog's settings file and
// report items.  Modal boxes are read and closed by a timer.
#include <velmont/breakpad/bundle.h>
#include <velmont/breakpad/json.h>
#include <velmont/breakpad/senderdialog.h>
#include <velmont/breakpad/tavidialog.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "basesupport.h"
#include "testfiles.h"
#include "uploadserver.h"

// Qt's offscreen platform keeps its screen objects to the end of the
// process, and OpenSSL, which Qt's network code loads, keeps the error and
// context state of Qt's network threads until those threads end, which at
// process exit may come after the leak check; none of it is ours.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
  // LeakSanitizer calls this function by name, so it needs C linkage and default visibility. Each
  // "leak:" pattern is matched against the functions and modules in a leak's allocation stack.
  return "leak:libqoffscreen.so\n"
         "leak:libcrypto.so\n"
         "leak:QScreen::QScreen\n"
         "leak:QPlatformScreen::QPlatformScreen\n"
         "leak:QWindowSystemInterface::handleScreenAdded\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n";
}

namespace {

using Velmont::Breakpad::MinidumpMetaData;
using Velmont::Breakpad::MinidumpSenderDialog;
using Velmont::Breakpad::TaviMinidumpSenderDialog;

// Widgets can't exist without a QApplication. Google Test runs this SetUp before the first test
// and TearDown after the last, so the tests share one application object.
class QtApplication : public ::testing::Environment {
 public:
  void SetUp() override { app_ = new QApplication(argc_, argv_); }
  void TearDown() override { delete app_; }

 private:
  // QApplication keeps references to argc and argv rather than copies, so they live here as
  // members, which outlast it. The array ends with a null pointer, as main's does.
  int argc_ = 1;
  char name_[16] = "dialogtest";
  char *argv_[2] = {name_, nullptr};
  QApplication *app_ = nullptr;
};
[[maybe_unused]] ::testing::Environment *const kQt =
    ::testing::AddGlobalTestEnvironment(new QtApplication);

// Waits (20 s at most) for the next modal window of type W, hands it to
// act, and returns whether one came.  The event loop runs meanwhile, so
// the dialog under test keeps working.
template <class W>
bool OnNextModal(const std::function<void(W *)> &act) {
  // A modal window blocks the code that opened it in a nested event loop. The timer still fires in
  // that loop, which lets act run while the window is open.
  bool seen = false;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // act may itself run the event loop, as the cancel test does while it waits for a request. The
    // timer then fires again, and without this check act would be called a second time for the
    // same window.
    if (seen)
      return;
    for (QWidget *w : QApplication::topLevelWidgets()) {
      W *window = qobject_cast<W *>(w);
      if (window && window->isVisible()) {
        // Has to be set before act for the check above to work.
        seen = true;
        act(window);
        return;
      }
    }
  });
  timer.start();
  // act runs inside this wait, so it has returned by the time the wait ends.
  return QTest::qWaitFor([&] { return seen; }, 20000);
}

// The title and text of the next message box, closed with OK.
std::pair<std::string, std::string> NextBox() {
  // Both strings stay empty if no box appears in time, so the caller's comparison fails instead of
  // hanging.
  std::pair<std::string, std::string> shown;
  OnNextModal<QMessageBox>([&](QMessageBox *box) {
    // Copied before the click, because the box doesn't outlive it.
    shown = {box->windowTitle().toStdString(), box->text().toStdString()};
    box->button(QMessageBox::Ok)->click();
  });
  return shown;
}

// For a new base dialog the order is Send, Don't Send, Save Report. The busy indicator is a child
// of the dialog too, so after a send its Cancel button would be in the list; the tests fetch their
// buttons before that.
std::vector<QPushButton *> Buttons(QDialog &dialog) {
  QList<QPushButton *> buttons = dialog.findChildren<QPushButton *>();
  return std::vector<QPushButton *>(buttons.begin(), buttons.end());
}

// Counts the hook's calls.
class CountingDialog : public MinidumpSenderDialog {
 public:
  using MinidumpSenderDialog::MinidumpSenderDialog;
  void prepareReport() override { prepared++; }
  int prepared = 0;
};

class Dialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    // OpenSSL reads its trusted certificates from the file this variable names, so the client
    // accepts the certificate of the local server.
    setenv("SSL_CERT_FILE", server_.CABundle().c_str(), 1);
    // The length is given because a plain literal would end at the zero byte: 4 + 1 + 4 = 9 bytes.
    WriteWholeFile(dump_, std::string("MDMP\0dump", 9));
  }
  void TearDown() override {
    for (const char *name : {"SSL_CERT_FILE", "VL_BREAKPAD_UPLOAD_MINIDUMP_TO", "ORVAN_PREFS_DIR",
                             "ORVAN_CMD_LOG"})
      unsetenv(name);
  }
  // Can be called again between two sends of the same dialog: the cancel test moves from "/stall"
  // to "/ok" this way.
  void UploadTo(const char *path) {
    setenv("VL_BREAKPAD_UPLOAD_MINIDUMP_TO", server_.URL(path).c_str(), 1);
  }

  UploadServer server_;
  ScratchDir scratch_{"dialog"};
  // Two dots, so that the name proposed for saving shows where it is cut.
  std::string dump_ = scratch_.Path("1234.abc.dmp");
  MinidumpMetaData data_{"Orvan", "1804.0v0.541817", "linux", "2019-4-2T15:38:47"};
};

TEST_F(Dialog, BaseWindow) {
  // The missing image must not cost the dialog its logo label: two labels are still expected
  // below, the first without a picture.
  CountingDialog dialog(dump_, data_, QString::fromStdString(scratch_.Path("no-such-logo.bmp")));
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Orvan 1804.0v0.541817 Issue Reporter");
  EXPECT_TRUE(dialog.isModal());
  EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
  std::vector<QPushButton *> buttons = Buttons(dialog);
  ASSERT_EQ(buttons.size(), 3u);
  const char *texts[][2] = {
      {"Send", "Attempts to send the crash report to the Velmont. Requires internet connection."},
      {"Don't Send", "Do not send the crash report to the Velmont. Closes the dialog."},
      {"Save Report...", "Save the crash report offline as JSON. This can be submitted to the "
                         "Velmont at a later date."}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(buttons[i]->text().toStdString(), texts[i][0]);
    EXPECT_EQ(buttons[i]->toolTip().toStdString(), texts[i][1]);
  }
  QList<QLabel *> labels = dialog.findChildren<QLabel *>();
  ASSERT_EQ(labels.size(), 2);
  EXPECT_TRUE(labels[0]->pixmap(Qt::ReturnByValue).isNull()) << "no image to load";
  EXPECT_EQ(labels[1]->text().toStdString(),
            "This report is for development purposes only and you will not be contacted.\n"
            "For support, please contact crash-support@velmont.invalid");
}

TEST_F(Dialog, FailedUploadListsTheErrorsAndOffersResend) {
  UploadTo("/errors2");
  CountingDialog dialog(dump_, data_);
  dialog.show();
  QPushButton *send = Buttons(dialog)[0];
  send->click();
  // Can be checked right after the click, because prepareReport runs inside accept(). The outcome
  // needs the event loop, which NextBox runs.
  EXPECT_EQ(dialog.prepared, 1);
  auto box = NextBox();
  EXPECT_EQ(box.first, "Upload Failed");
  // The server puts the number of the request into its messages. One send makes three attempts and
  // the dialog shows the errors of the last, hence 3 here and 6 after the resend.
  EXPECT_EQ(box.second,
            "The upload failed with the following error(s):\n - first 3\n - second 3\n");
  EXPECT_EQ(send->text().toStdString(), "Resend");
  EXPECT_EQ(send->toolTip().toStdString(),
            "Attempts to resend the crash report to the Velmont. Requires internet connection.");
  EXPECT_EQ(server_.Requests().size(), 3u);
  send->click();
  EXPECT_EQ(dialog.prepared, 2) << "once per send";
  box = NextBox();
  EXPECT_EQ(box.second,
            "The upload failed with the following error(s):\n - first 6\n - second 6\n");
  EXPECT_TRUE(dialog.isVisible()) << "a failure leaves the dialog open";
}

TEST_F(Dialog, FailureWithoutReasons) {
  // This address bypasses the local server. The upload fails without an error message to list,
  // which selects the general text.
  setenv("VL_BREAKPAD_UPLOAD_MINIDUMP_TO", "https://127.0.0.1:1/", 1);
  CountingDialog dialog(dump_, data_);
  dialog.show();
  Buttons(dialog)[0]->click();
  EXPECT_EQ(NextBox(), std::make_pair(std::string("Upload Failed"),
                                      std::string("The upload failed for an unknown reason. "
                                                  "Please try again.")));
}

TEST_F(Dialog, SuccessDisablesSendAndOffersClose) {
  UploadTo("/ok");
  CountingDialog dialog(dump_, data_);
  dialog.show();
  std::vector<QPushButton *> buttons = Buttons(dialog);
  buttons[0]->click();
  EXPECT_EQ(NextBox(),
            std::make_pair(std::string("Upload Succeeded"),
                           std::string("We have successfully received the crash report. Thanks!")));
  EXPECT_FALSE(buttons[0]->isEnabled());
  EXPECT_EQ(buttons[1]->text().toStdString(), "Close");
  EXPECT_EQ(buttons[1]->toolTip().toStdString(), "Closes the dialog.");
  EXPECT_TRUE(dialog.isVisible());
  // The button is now called Close but still rejects the dialog, so the result is the same as for
  // not sending.
  buttons[1]->click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// A stalled service: "Cancel" in the busy indicator ends the upload within
// a second or so, after its first attempt, with no outcome box; the report
// stays, and a later send goes through.  Escape asks the same.
TEST_F(Dialog, CancelStopsAStalledUploadAndKeepsTheReport) {
  CountingDialog dialog(dump_, data_);
  dialog.show();
  QPushButton *send = Buttons(dialog)[0];
  // Both rounds use one dialog. The second works only if its upload has a flag of its own: with
  // the first round's flag it would count as cancelled from the start.
  for (bool escape : {false, true}) {
    UploadTo("/stall");
    const size_t before = server_.Requests().size();
    QProgressDialog *shown = nullptr;
    send->click();
    ASSERT_TRUE(OnNextModal<QProgressDialog>([&](QProgressDialog *progress) {
      shown = progress;
      // Cancelling waits until the server has the request, so it is a running upload that gets
      // stopped and not one that has yet to begin.
      EXPECT_TRUE(QTest::qWaitFor([&] { return server_.Requests().size() > before; }, 20000));
      if (escape) {
        // The key goes through the indicator's reject(), the button through its own signal; both
        // must end in uploadCancelled.
        QTest::keyClick(progress, Qt::Key_Escape);
      } else {
        QPushButton *cancel = progress->findChild<QPushButton *>();
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(cancel->text().toStdString(), "Cancel");
        cancel->click();
      }
      EXPECT_TRUE(progress->isVisible()) << "it stays until the upload has ended";
      EXPECT_EQ(progress->labelText().toStdString(), "Cancelling upload...");
    }));
    // shown can still be used here, because the indicator is hidden at the end of an upload and
    // stays a child of the dialog.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown->isVisible(); }, 10000));
    // Leaves a wrongly opened outcome box some time to appear before the windows are searched for
    // one.
    QTest::qWait(300);
    for (QWidget *w : QApplication::topLevelWidgets())
      EXPECT_FALSE(qobject_cast<QMessageBox *>(w) && w->isVisible()) << "an outcome box";
    // A failed upload makes three requests, so a single one shows that cancelling also prevents
    // the retries.
    EXPECT_EQ(server_.Requests().size(), before + 1) << "no further attempt";
    // A cancelled upload isn't a failed one: the label must not turn into "Resend".
    EXPECT_EQ(send->text().toStdString(), "Send");
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(ReadWholeFile(dump_), std::string("MDMP\0dump", 9));
  }
  UploadTo("/ok");
  send->click();
  EXPECT_EQ(NextBox().first, "Upload Succeeded");
}

TEST_F(Dialog, SavingBundles) {
  CountingDialog dialog(dump_, data_);
  dialog.show();
  // The save dialog proposes the dump's base name; cancelling writes nothing.
  QString proposed;
  bool asked = false;
  // The click below doesn't return while the file dialog is open, so the code that closes it is
  // queued first and runs in that dialog's own event loop.
  QTimer::singleShot(0, [&] {
    asked = OnNextModal<QFileDialog>([&](QFileDialog *files) {
      proposed = QFileInfo(files->selectedFiles().value(0)).fileName();
      files->reject();
    });
  });
  Buttons(dialog)[2]->click();
  EXPECT_TRUE(asked);
  EXPECT_EQ(proposed.toStdString(), "1234");
  // With no file name chosen the dialog stops before a bundle is built, so the hook isn't called.
  EXPECT_EQ(dialog.prepared, 0);

  const std::string target = scratch_.Path("saved.json");
  // Much longer than the bundle of a nine-byte dump, so a target that wasn't truncated would keep
  // a tail of "x" and fail the comparison.
  WriteWholeFile(target, std::string(100000, 'x'));
  // The slot is private, so it is called by name through the meta-object. Both objects live in
  // this thread, which makes it a direct call that has finished when the next line runs.
  QMetaObject::invokeMethod(&dialog, "saveMinidumpBundle", Q_ARG(QString, QString::fromStdString(target)));
  EXPECT_EQ(dialog.prepared, 1);
  QVariantMap bundle;
  QString error;
  // Bundles of an unchanged report are identical, so a second one can serve as the expected
  // content of the file.
  ASSERT_TRUE(dialog.buildReportBundle(bundle, error));
  EXPECT_EQ(ReadWholeFile(target), Velmont::Breakpad::Json::write(bundle).toStdString())
      << "an earlier file is replaced";

  // A folder cannot be written to.
  QTimer::singleShot(0, [&] {
    auto box = NextBox();
    EXPECT_EQ(box.first, "Save Failed");
    EXPECT_EQ(box.second, "Failed to save crash report bundle to '" + scratch_.path() + "'");
  });
  QMetaObject::invokeMethod(&dialog, "saveMinidumpBundle",
                            Q_ARG(QString, QString::fromStdString(scratch_.path())));
  // A dump that has gone.
  unlink(dump_.c_str());
  QTimer::singleShot(0, [&] {
    auto box = NextBox();
    EXPECT_EQ(box.first, "Save Failed");
    EXPECT_EQ(box.second, "Couldn't read minidump file '" + dump_ + "'.");
  });
  QMetaObject::invokeMethod(&dialog, "saveMinidumpBundle", Q_ARG(QString, QString::fromStdString(target)));
  // The failed save went to the same target, and the earlier bundle is still there: the file isn't
  // opened until the new bundle is ready.
  EXPECT_EQ(ReadWholeFile(target), Velmont::Breakpad::Json::write(bundle).toStdString());
}

class ProductDialog : public Dialog {
 protected:
  void SetUp() override {
    Dialog::SetUp();
    // The product dialog reads the variable in its constructor, so it is set before a test creates
    // one. The base fixture's TearDown removes it.
    setenv("ORVAN_PREFS_DIR", scratch_.path().c_str(), 1);
  }
  std::string settings_ = scratch_.Path("kaleidora_crash_reporter.cfg");
};

TEST_F(ProductDialog, Window) {
  TaviMinidumpSenderDialog dialog(dump_, data_);
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Kaleidora Crash Reporter");
  EXPECT_TRUE(dialog.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
  std::vector<QPushButton *> buttons = Buttons(dialog);
  ASSERT_EQ(buttons.size(), 2u) << "no \"Save Report...\"";
  EXPECT_EQ(buttons[0]->text().toStdString(), "Send");
  EXPECT_EQ(buttons[1]->text().toStdString(), "Don't Send");
  // The tool tips are empty only at the start; the end of an upload may set new ones.
  EXPECT_TRUE(buttons[0]->toolTip().isEmpty());
  EXPECT_TRUE(buttons[1]->toolTip().isEmpty());
  std::vector<std::string> labels;
  for (QLabel *label : dialog.findChildren<QLabel *>())
    labels.push_back(label->text().toStdString());
  // The base dialog's two labels must be gone, not just joined by the new ones.
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "<b>Kaleidora has experienced an error and must shut down.</b><p>This "
                        "should not impact your session of FERNHOLLOW.</p><p>Press 'Send' to "
                        "submit a crash report to Kaleidora development.</p>",
                        "Email address (optional):", "Comments (ASCII only):"}));
  dialog.show();
  EXPECT_GT(dialog.width(), 0);
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize()) << "not resizable";
}

TEST_F(ProductDialog, RemembersTheFirst256BytesUpToZero) {
  std::string long300;
  for (int i = 0; i < 300; i++)
    long300 += static_cast<char>('a' + i % 26);
  // In order: a file longer than the limit, a zero byte after 14 characters, the Latin-1 byte e9
  // that toStdString returns as the two UTF-8 bytes c3 a9, and an empty file.
  struct Case {
    std::string content, shown;
  } cases[] = {
      {long300, long300.substr(0, 256)},
      {std::string("user@x.invalid\0rest", 19), "user@x.invalid"},
      {"caf\xe9@x", "caf\xc3\xa9@x"},
      {"", ""},
  };
  for (const Case &c : cases) {
    WriteWholeFile(settings_, c.content);
    TaviMinidumpSenderDialog dialog(dump_, data_);
    QLineEdit *email = dialog.findChild<QLineEdit *>();
    ASSERT_NE(email, nullptr);
    EXPECT_EQ(email->text().toStdString(), c.shown);
  }
  // A missing file is no error: the box just starts empty.
  unlink(settings_.c_str());
  TaviMinidumpSenderDialog missing(dump_, data_);
  EXPECT_TRUE(missing.findChild<QLineEdit *>()->text().isEmpty());
}

TEST_F(ProductDialog, SendAddsTheUsersWordsAndLeavesTheCommandLogOut) {
  UploadTo("/ok");
  const std::string commandLog = scratch_.Path("commands.log");
  WriteWholeFile(commandLog, "commands");
  // The variable and the item are both set, since prepareReport drops the log when the variable
  // exists. Without that step the item would have a real file to send.
  setenv("ORVAN_CMD_LOG", commandLog.c_str(), 1);
  data_.setFileMetaDataItem("CommandLog", commandLog);
  WriteWholeFile(settings_, "old@x.invalid");
  TaviMinidumpSenderDialog dialog(dump_, data_);
  dialog.show();
  // U+0101 isn't in Latin-1 and becomes "?". In the comments below, é fits as the single byte e9
  // while the snowman becomes "?".
  dialog.findChild<QLineEdit *>()->setText(QString::fromUtf8("new\xc4\x81@x.invalid"));
  dialog.findChild<QPlainTextEdit *>()->setPlainText(QString::fromUtf8("caf\xc3\xa9 \xe2\x98\x83"));
  Buttons(dialog)[0]->click();
  EXPECT_EQ(NextBox().first, "Upload Succeeded");
  // The typed address has replaced the one loaded from the file, in the same form in which it was
  // sent.
  EXPECT_EQ(ReadWholeFile(settings_), "new?@x.invalid") << "Latin-1, \"?\" beyond";
  std::vector<ReceivedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest &r = requests[0];
  ASSERT_NE(r.Find("UserEmail"), nullptr);
  EXPECT_EQ(r.Find("UserEmail")->content, "new?@x.invalid");
  ASSERT_NE(r.Find("UserComments"), nullptr);
  EXPECT_EQ(r.Find("UserComments")->content, "caf\xe9 ?");
  EXPECT_EQ(r.Find("CommandLog"), nullptr);

  // Closing without sending keeps the file as it is.
  WriteWholeFile(settings_, "kept@x.invalid");
  TaviMinidumpSenderDialog second(dump_, data_);
  second.show();
  second.findChild<QLineEdit *>()->setText("changed@x.invalid");
  // Not sending skips prepareReport, the one place that writes the settings file, so the edited
  // address is lost.
  Buttons(second)[1]->click();
  EXPECT_EQ(second.result(), QDialog::Rejected);
  EXPECT_EQ(ReadWholeFile(settings_), "kept@x.invalid");
}

TEST_F(ProductDialog, NoPreferencesFolderNoSettingsFile) {
  // Undoes what the fixture has just set; the dialog must be created after this.
  unsetenv("ORVAN_PREFS_DIR");
  UploadTo("/ok");
  TaviMinidumpSenderDialog dialog(dump_, data_);
  dialog.show();
  Buttons(dialog)[0]->click();
  EXPECT_EQ(NextBox().first, "Upload Succeeded");
  ASSERT_EQ(server_.Requests().size(), 1u);
  // The field is sent even when the address is empty.
  ASSERT_NE(server_.Requests()[0].Find("UserEmail"), nullptr);
  EXPECT_EQ(server_.Requests()[0].Find("UserEmail")->content, "");
  // The dump is the sole file in the folder, so sending has stored no settings there.
  EXPECT_EQ(RunCommand("ls -A '" + scratch_.path() + "'"), "1234.abc.dmp\n");
}

}  // namespace
