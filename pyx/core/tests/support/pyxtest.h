// Test support of PyxCore: an independent oracle run by Debian's Python
// (/usr/bin/python3 with networkx and numpy, installed by scripts/setup.sh),
// and a capture of the Qt messages the library writes.
#ifndef PYXCORE_TESTS_PYXTEST_H
#define PYXCORE_TESTS_PYXTEST_H

#include <string>
#include <vector>

#include <QtGlobal>
#include <QString>

// Runs script under /usr/bin/python3 with input on its standard input and
// returns what it prints.  A script that cannot run or exits non-zero is a
// test failure (its standard error shows in the log).  The runs of a
// program share one interpreter, each script in globals of its own.
std::string RunPython(const char *script, const std::string &input);

// Records every Qt message while it lives, then puts the previous handler
// back.  One capture at a time.
class MessageCapture {
 public:
  struct Message {
    QtMsgType type;
    QString text;
  };
  MessageCapture();
  ~MessageCapture();
  MessageCapture(const MessageCapture &) = delete;
  MessageCapture &operator=(const MessageCapture &) = delete;

  const std::vector<Message> &messages() const { return _messages; }
  // The texts alone, one per message.
  std::vector<std::string> texts() const;

 private:
  static void handler(QtMsgType type, const QMessageLogContext &, const QString &text);
  std::vector<Message> _messages;
  QtMessageHandler _previous;
};

#endif
