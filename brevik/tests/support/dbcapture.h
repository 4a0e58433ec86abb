// Test support: collecting the lines of the debug output.
#ifndef BREVIK_TESTS_DBCAPTURE_H
#define BREVIK_TESTS_DBCAPTURE_H

#include <stdint.h>

#include <string>

// While alive, every finished debug line is appended to text() and the
// global debug level is `level`; the previous level and capture callback
// are put back at the end.  One capture at a time, on one thread.
class DbCapture {
 public:
  explicit DbCapture(int32_t level);
  ~DbCapture();
  DbCapture(const DbCapture &) = delete;
  DbCapture &operator=(const DbCapture &) = delete;

  const std::string &text() const { return text_; }
  void clear() { text_.clear(); }
  bool contains(const char *needle) const { return text_.find(needle) != std::string::npos; }

 private:
  static void Collect(const char *channel, const char *line);
  int32_t savedLevel_;
  std::string text_;
};

#endif
