// Test support of PyxCore (see pyxtest.h).
#include "pyxtest.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <QTemporaryFile>

namespace {

MessageCapture *g_capture = nullptr;

// Writes text to a new temporary file, removed with the object.
bool writeTemp(QTemporaryFile &file, const std::string &text) {
  return file.open() && file.write(text.data(), qint64(text.size())) == qint64(text.size()) &&
         file.flush();
}

}  // namespace

std::string RunPython(const char *script, const std::string &input) {
  QTemporaryFile code, data;
  if (!writeTemp(code, script) || !writeTemp(data, input)) {
    ADD_FAILURE() << "cannot write the oracle's temporary files";
    return {};
  }
  const std::string cmd = "/usr/bin/python3 " + code.fileName().toStdString() + " < " +
                          data.fileName().toStdString();
  FILE *pipe = popen(cmd.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run /usr/bin/python3";
    return {};
  }
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  const int status = pclose(pipe);
  if (status != 0)
    ADD_FAILURE() << "the Python oracle failed (status " << status
                  << "); scripts/setup.sh installs python3-networkx and python3-numpy";
  return text;
}

MessageCapture::MessageCapture() {
  g_capture = this;
  _previous = qInstallMessageHandler(&MessageCapture::handler);
}

MessageCapture::~MessageCapture() {
  qInstallMessageHandler(_previous);
  g_capture = nullptr;
}

void MessageCapture::handler(QtMsgType type, const QMessageLogContext &, const QString &text) {
  if (g_capture) g_capture->_messages.push_back({type, text});
}

std::vector<std::string> MessageCapture::texts() const {
  std::vector<std::string> out;
  for (const Message &m : _messages) out.push_back(m.text.toStdString());
  return out;
}
