// The multipart HTTPS upload against a loopback stand-in of the service:
// the body as Python's email parser splits it, what is refused before
// anything is sent, and the peer checks.
#include <breakpad/http_upload.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testfiles.h"
#include "uploadserver.h"

namespace {

using breakpad::HTTPUpload;
using Wide = std::map<std::wstring, std::wstring>;

// Widens each byte to one character of the same value. Going through unsigned char keeps bytes
// from 0x80 up positive: 0xE9 becomes U+00E9, not a sign-extended value.
std::wstring W(const std::string &bytes) {
  std::wstring text;
  for (unsigned char c : bytes)
    text += static_cast<wchar_t>(c);
  return text;
}

class Upload : public UploadServerTest {
 protected:
  void SetUp() override {
    UploadServerTest::SetUp();
    // The length is given because the text holds a NUL that would end it early: 4 bytes of "MDMP",
    // 3 control bytes and 11 of " dump bytes" make 18.
    WriteWholeFile(dump_, std::string("MDMP\0\x01\x02 dump bytes", 18));
    WriteWholeFile(attachment_, "attached text");
  }
  // Runs one upload with narrow strings and hands back the reply only where the caller asks for
  // it. Body and code are filled whether the upload succeeds or not, so tests can look at both
  // after a refusal.
  bool Send(const std::string &url, const Wide &fields, const std::string &dump,
            const Wide &files, std::string *body = nullptr, int *code = nullptr) {
    std::wstring reply;
    // Starts at a value no test expects, so a code of 0 in a test shows that SendRequest stored
    // it.
    int status = -1;
    bool ok = HTTPUpload::SendRequest(W(url), fields, W(dump), L"minidump-file", files, 0, &reply,
                                      &status);
    if (body)
      *body = std::string(reply.begin(), reply.end());
    if (code)
      *code = status;
    return ok;
  }

  // Must stay ahead of the two paths below: members are initialized in order of declaration, and
  // both paths are made from this folder.
  ScratchDir scratch_{"httpupload"};
  std::string dump_ = scratch_.Path("crash.dmp");
  std::string attachment_ = scratch_.Path("notes.txt");
};

TEST_F(Upload, MultipartBodyInOrder) {
  // The server is shared by the whole suite and keeps earlier tests' requests, so counts are taken
  // relative to this one.
  const size_t before = server_->Requests().size();
  std::string body;
  int code = 0;
  // The fields and files are listed out of order on purpose. The maps sort them by key, and
  // "Latin" comes before "a" because 'L' (76) is less than 'a' (97). The second file is never
  // created, to see what an unreadable attachment does.
  ASSERT_TRUE(Send(server_->URL("/ok"), {{L"b", L"2"}, {L"a", L"one"}, {L"Latin", L"caf\xe9"}},
                   dump_, {{L"z", W(attachment_)}, {L"y", W(scratch_.Path("missing"))}}, &body,
                   &code));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, "{\"errors\": []}");
  std::vector<ReceivedRequest> requests = server_->Requests();
  // Has to stop the test on failure, because back() below needs at least one request.
  ASSERT_EQ(requests.size(), before + 1);
  const ReceivedRequest &r = requests.back();
  EXPECT_EQ(r.userAgent, "Breakpad/1.0 (Windows)");
  ASSERT_EQ(r.parts.size(), 6u);
  // The fields in key order, then the dump, then the further files in key order.
  const char *order[] = {"Latin", "a", "b", "minidump-file", "y", "z"};
  for (size_t i = 0; i < 6; i++)
    EXPECT_EQ(r.parts[i].name, order[i]);
  EXPECT_EQ(r.parts[0].content, "caf\xe9") << "a character below 256 is its byte";
  EXPECT_EQ(r.parts[1].content, "one");
  EXPECT_FALSE(r.parts[1].hasFileName);
  EXPECT_EQ(r.parts[3].fileName, dump_) << "the whole path";
  EXPECT_EQ(r.parts[3].contentType, "application/octet-stream");
  EXPECT_EQ(r.parts[3].content, ReadWholeFile(dump_));
  EXPECT_EQ(r.parts[4].fileName, scratch_.Path("missing"));
  EXPECT_EQ(r.parts[4].content, "") << "an unreadable further file goes empty";
  EXPECT_EQ(r.parts[5].content, "attached text");
}

TEST_F(Upload, RefusedBeforeAnythingIsSent) {
  // A plain listener: an http:// upload must not reach it.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one; getsockname below reads it back for the URL.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
  const std::string plain = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/ok";

  struct Case {
    const char *what;
    std::string url;
    Wide fields;
    std::string dump;
  } cases[] = {
      {"plain http", plain, {}, dump_},
      {"another scheme", "ftp://127.0.0.1/ok", {}, dump_},
      {"empty field name", server_->URL("/ok"), {{L"", L"x"}}, dump_},
      {"quote in a name", server_->URL("/ok"), {{L"a\"b", L"x"}}, dump_},
      {"control character", server_->URL("/ok"), {{L"a\x1f", L"x"}}, dump_},
      {"beyond ASCII", server_->URL("/ok"), {{L"caf\xe9", L"x"}}, dump_},
      {"unreadable dump", server_->URL("/ok"), {}, scratch_.Path("no.dmp")},
      {"dump is a folder", server_->URL("/ok"), {}, scratch_.path()},
  };
  const size_t before = server_->Requests().size();
  for (const Case &c : cases) {
    std::string body = "untouched";
    int code = -1;
    EXPECT_FALSE(Send(c.url, c.fields, c.dump, {}, &body, &code)) << c.what;
    EXPECT_EQ(code, 0) << c.what;
  }
  // One check after the loop covers the cases that name the HTTPS server: none of them may have
  // left a request there.
  EXPECT_EQ(server_->Requests().size(), before);
  // Nothing accepts on this listener, but the kernel completes connections into its backlog and
  // then marks it readable. A poll with no wait that returns 0 therefore means nobody connected.
  pollfd p = {listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a connection reached the plain listener";
  close(listener);
}

TEST_F(Upload, PeerIsVerified) {
  const size_t before = server_->Requests().size();
  int code = -1;
  // The foreign server's certificate comes from another authority, while SSL_CERT_FILE still names
  // the good one's, so only the trust check can fail here.
  EXPECT_FALSE(Send(server_->URL("/ok", true), {}, dump_, {}, nullptr, &code));
  EXPECT_EQ(code, 0) << "another authority's certificate";
  // Without the variable the good server's certificate has no known issuer either. SetUp sets it
  // again before the next test.
  unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(Send(server_->URL("/ok"), {}, dump_, {}, nullptr, &code));
  EXPECT_EQ(code, 0) << "the system's store does not know the test authority";
  EXPECT_EQ(server_->Requests().size(), before);
}

TEST_F(Upload, StatusOtherThan200IsFalseWithTheReply) {
  std::string body;
  int code = 0;
  // False alone does not mean that nothing was received: here the status and the body still
  // arrive, unlike the refusals above, which leave the code at 0.
  EXPECT_FALSE(Send(server_->URL("/ok500"), {}, dump_, {}, &body, &code));
  EXPECT_EQ(code, 500);
  EXPECT_EQ(body, "{\"errors\": []}");
}

}  // namespace
