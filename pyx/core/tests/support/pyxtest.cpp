// Test support of PyxCore (see pyxtest.h).
#include "pyxtest.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// A temporary file holding text; removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string &text) {
    char name[] = "/tmp/pyxcore-test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    _path = name;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    close(fd);
    _ok = done == text.size();
  }
  ~TempFile() {
    if (!_path.empty()) unlink(_path.c_str());
  }
  bool ok() const { return _ok; }
  const std::string &path() const { return _path; }

 private:
  std::string _path;
  bool _ok = false;
};

MessageCapture *g_capture = nullptr;

}  // namespace

std::string RunPython(const char *script, const std::string &input) {
  TempFile code(script), data(input);
  if (!code.ok() || !data.ok()) {
    ADD_FAILURE() << "cannot write the oracle's temporary files";
    return {};
  }
  const std::string cmd = "/usr/bin/python3 " + code.path() + " < " + data.path();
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
