// Test support of the crash reporter: a loopback stand-in for the
// crash-report service (a Python child over HTTPS), the POSTs it received
// as Python's email parser split them, and a parser of minidump files
// written from the published format.
#ifndef BREAKPAD_TESTS_UPLOADSERVER_H
#define BREAKPAD_TESTS_UPLOADSERVER_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "childprocess.h"
#include "testfiles.h"

struct ReceivedPart {
  std::string name;
  bool hasFileName = false;
  std::string fileName;
  std::string contentType;  // "" when the part has none
  std::string content;
};

struct ReceivedRequest {
  std::string path;
  std::string userAgent;
  std::vector<ReceivedPart> parts;
  // The part of that name, or null.
  const ReceivedPart *Find(const std::string &name) const;
};

// Two servers on 127.0.0.1: "good" (certificate of the test authority) and
// "foreign" (another authority's).  A POST's reply depends on its path:
//   /ok            200 {"errors": []}
//   /ok500         500 {"errors": []}
//   /errors2       200 {"errors": ["first <n>", "second <n>"]} for the n-th
//                  request to the path
//   /second-ok     {"errors": ["not yet"]} the first time, then []
//   /empty-object  {}      /array  []      /errors-string  {"errors": "x"}
//   /stall         recorded (with no parts), then no answer at all
//   anything else  404 "not found"
class UploadServer {
 public:
  UploadServer();
  bool started() const { return ports_[1] > 0; }
  // "https://127.0.0.1:<port><path>".
  std::string URL(const char *path, bool foreign = false) const;
  // The test authority's certificate.
  std::string CABundle() const { return dir_.Path("ca.pem"); }
  // The file the server records each POST in, as it comes.
  std::string RequestsFile() const { return dir_.Path("requests.txt"); }
  // Every POST received so far, in order.
  std::vector<ReceivedRequest> Requests() const;

 private:
  ScratchDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int ports_[2] = {0, 0};
};

// A fixture with one UploadServer for the whole suite, whose test authority
// is the system's store (SSL_CERT_FILE) during each test.
class UploadServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static UploadServer *server_;
};

// Runs the minidump parser (minidump.py, written from the published
// format) over the file and returns its summary lines: "signature",
// "system <arch> <platform>", "exception <tid> <code> <flags> <address>",
// "thread <tid> <rip> <rsp> <stack start> <stack size>" and, with the stack
// in a memory range, "stack-in-memory", then "module <base> <size> <name>"
// lines.  Numbers in hexadecimal.
std::vector<std::string> ParseMinidump(const std::string &path);

#endif
