/*
 * Drives the loopback upload server and turns its record of POSTs back into structures. The
 * constructor makes the certificates, starts the Python child on the same folder and waits for the
 * line with its two ports; after that the child's only channel to the tests is the file it writes
 * there. Requests() parses that file afresh on each call, so the result is a snapshot. The fixture
 * keeps one server for a whole suite and points SSL_CERT_FILE at its authority around each test.
 */
#include "uploadserver.h"

#include <stdlib.h>

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "basesupport.h"

namespace {

// Decodes two digits to a byte, so "636166e9" gives "caf\xe9". The record writes "-" where there
// is nothing, as an empty word would be lost when the line is split at spaces.
std::string Unhex(const std::string &text) {
  std::string bytes;
  if (text == "-")
    return bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

// Gives the first match if a name repeats. The pointer refers into parts and holds only as long as
// this request does.
const ReceivedPart *ReceivedRequest::Find(const std::string &name) const {
  for (const ReceivedPart &part : parts) {
    if (part.name == name)
      return &part;
  }
  return nullptr;
}

UploadServer::UploadServer() : dir_("upload") {
  MakeTestCertificates(dir_.path());
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", SourcePath("crashreporter/breakpad/tests/support/uploadserver.py"),
      dir_.path()});
  std::string line = process_->ReadLine();
  // A line that does not parse leaves the second port at 0, which is what started() looks at and
  // what SetUp then fails on.
  if (sscanf(line.c_str(), "%d %d", &ports_[0], &ports_[1]) != 2)
    ADD_FAILURE() << "the upload server did not start: '" << line << "'";
}

std::string UploadServer::URL(const char *path, bool foreign) const {
  return "https://127.0.0.1:" + std::to_string(ports_[foreign ? 1 : 0]) + path;
}

std::vector<ReceivedRequest> UploadServer::Requests() const {
  std::vector<ReceivedRequest> requests;
  for (const std::string &line : Lines(ReadWholeFile(dir_.Path("requests.txt")))) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "request") {
      std::string path, agent;
      words >> path >> agent;
      requests.push_back({Unhex(path), Unhex(agent), {}});
    } else if (kind == "part" && !requests.empty()) {
      std::string name, fileName, type, content;
      words >> name >> fileName >> type >> content;
      requests.back().parts.push_back(
          {Unhex(name), fileName != "-", Unhex(fileName), Unhex(type), Unhex(content)});
    }
  }
  return requests;
}

UploadServer *UploadServerTest::server_ = nullptr;

void UploadServerTest::SetUpTestSuite() {
  server_ = new UploadServer;
}

void UploadServerTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

void UploadServerTest::SetUp() {
  ASSERT_TRUE(server_->started());
  setenv("SSL_CERT_FILE", server_->CABundle().c_str(), 1);
}

void UploadServerTest::TearDown() {
  unsetenv("SSL_CERT_FILE");
}

std::vector<std::string> ParseMinidump(const std::string &path) {
  return Lines(RunCommand("/usr/bin/python3 '" +
                          SourcePath("crashreporter/breakpad/tests/support/minidump.py") + "' '" +
                          path + "'"));
}
