// Test support of PyxCore (see pyxtest.h).
#include "pyxtest.h"

#include <gtest/gtest.h>

#include "pyoracle.h"

namespace {

// Qt's message handler is a plain function without a user pointer, so it finds the live capture
// here.
MessageCapture *g_capture = nullptr;

}  // namespace

// The program's one interpreter runs it (see pyoracle.h).
std::string RunPython(const char *script, const std::string &input) {
  return RunPythonText(script, input);
}

MessageCapture::MessageCapture() {
  // Set before the handler is installed, so the first message already has a place to go.
  g_capture = this;
  _previous = qInstallMessageHandler(&MessageCapture::handler);
}

MessageCapture::~MessageCapture() {
  // Messages go to the previous handler again before the pointer is cleared.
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
