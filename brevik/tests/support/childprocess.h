// Test support: a child program run with pipes to its standard input and
// output, and a loopback HTTPS server (a Python child) for the HTTP client.
#ifndef BREVIK_TESTS_CHILDPROCESS_H
#define BREVIK_TESTS_CHILDPROCESS_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testfiles.h"

// Starts argv[0] (a path) with argv; its standard error is ours.  A program
// that cannot start is a test failure.  The destructor closes its input and
// waits for it (killing it after 10 s).
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string> &argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Write(const std::string &text);
  // The next line of its output without the line feed; empty when it ends
  // or says nothing within timeoutMs.
  std::string ReadLine(int timeoutMs = 20000);
  // Closes its input and waits for it; its exit status (-1 when killed).
  int Wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

// Makes, in folder, the key ("<name>.key") and certificate ("<name>.pem") of
// two authorities, "ca" ("Orvan Test Authority") and "other", and of three
// servers: "good" (for 127.0.0.1, signed by ca), "foreign" (for 127.0.0.1,
// signed by other) and "named" (for "localhost" only, signed by ca).
void MakeTestCertificates(const std::string &folder);

// Three HTTPS servers on 127.0.0.1, with certificates made by openssl in a
// scratch folder: "good" (for 127.0.0.1, signed by the test authority),
// "foreign" (for 127.0.0.1, signed by another authority) and "named" (for
// "localhost" only, signed by the test authority).  Routes of each:
//   GET /hello: 200, body "hello\0body", headers X-Value "a: b", X-Empty
//       "", X-Twice "first" then "second", x-case "lower" and X-Case "upper";
//   GET /huge: 200 with a Content-Length of 2 GiB, then zeros until the
//       client goes; GET /endless: 200, endless chunks of zeros; GET
//       /silent: takes the request and answers nothing;
//   GET anything else: 404, body "no such page";
//   PUT: 200, body "<Content-Length> <sha256 of the body in hex>";
//   POST (multipart): 200, one line per part, as Python's email parser
//       reads them: "<name> <file name> <Content-Type> <content in hex>",
//       "-" for a file name or type the part has not.
// and those of an upload-signing service and a storage service, which log
// one line per request to requests.log in Path():
//   GET /sign/<mode>/v1?size=N: logs "GET <mode> <N>" and answers 200 with an
//       upload-request reply by mode: "ok", "put204", "denied": allowed, with
//       a percent-encoded pre-signed address https://.../store/<mode>/<n>;
//       "error": an error element with the message "quota exceeded";
//       "refused": allowed false, reason "not now"; "garbage": unclosed XML;
//       "file": the address file://<Path()>/leak; "http": an http:// one;
//       "silent": logs "GET silent" and answers nothing;
//   PUT /store/<mode>/<n>: logs "PUT <mode> <sha256 of the body>"; "ok"
//       stores the body as Path("stored-<n>") and answers 200, "put204"
//       answers 204, "denied" 403 with a storage error "Access Denied".
class LocalTLSServer {
 public:
  enum Server { kGood, kForeign, kNamed };
  LocalTLSServer();
  bool started() const { return ports_[kNamed] > 0; }
  // "https://127.0.0.1:<port><path>".
  std::string URL(Server server, const char *path) const;
  // The test authority's certificate (PEM).
  std::string CABundle() const { return dir_.Path("ca.pem"); }
  // A file of the server's folder.
  std::string Path(const char *name) const { return dir_.Path(name); }

 private:
  ScratchDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int ports_[3] = {0, 0, 0};
};

#endif
