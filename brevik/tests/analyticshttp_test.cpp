// The analytics HTTP client and its error types.  Transfers go to loopback
// HTTPS servers (Python's http.server and ssl, certificates made by openssl
// for the test); Python's hashlib and email parser, sha256sum and
// os.strerror are the oracles.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <random>
#include <string>
#include <type_traits>

#include "analytics/http.h"
#include "childprocess.h"
#include "testfiles.h"

namespace {

using namespace Velmont::Analytics;

// ---- Error types ---------------------------------------------------------------

// Each of the seven derives from std::exception and from none of the others.
template <class T, class... All>
constexpr bool Independent()
{
  return std::is_base_of_v<std::exception, T> && ((std::is_same_v<T, All> || !std::is_base_of_v<All, T>) && ...);
}
#define SEVEN HTTP::Exception, HTTP::CURLException, S3ErrorResponseParserException, \
    AnalyticsUploadRequestResponseParserException, AnalyticsSerialiserException, RequestForPreSignedURLFailed, \
    AnalyticsUploadFailed
static_assert(Independent<HTTP::Exception, SEVEN>() && Independent<HTTP::CURLException, SEVEN>() &&
              Independent<S3ErrorResponseParserException, SEVEN>() &&
              Independent<AnalyticsUploadRequestResponseParserException, SEVEN>() &&
              Independent<AnalyticsSerialiserException, SEVEN>() && Independent<RequestForPreSignedURLFailed, SEVEN>() &&
              Independent<AnalyticsUploadFailed, SEVEN>());
static_assert(!std::is_convertible_v<std::string, HTTP::Exception>, "the constructor is explicit");
#undef SEVEN

TEST(AnalyticsErrors, HandlersCatchOnlyTheirOwnType) {
  bool caughtAsHTTP = false, caughtAsCURL = false;
  try {
    try {
      throw HTTP::CURLException("Failed to initialise CURL easy session.");
    } catch (const HTTP::Exception &) {
      caughtAsHTTP = true;
    }
  } catch (const HTTP::CURLException &e) {
    caughtAsCURL = true;
    EXPECT_STREQ(e.what(), "Failed to initialise CURL easy session.");
  }
  EXPECT_FALSE(caughtAsHTTP);
  EXPECT_TRUE(caughtAsCURL);

  // The message lives with the copy, also once the original is gone.
  auto *original = new AnalyticsUploadFailed("storage refused it");
  AnalyticsUploadFailed copy(*original);
  delete original;
  EXPECT_STREQ(copy.what(), "storage refused it");
  EXPECT_STREQ(AnalyticsSerialiserException("").what(), "");
}

// ---- Callbacks -------------------------------------------------------------------

TEST(AnalyticsHTTP, HeaderCallbackTakesNameAndTrimmedValue) {
  const char *lines[] = {
      "HTTP/1.1 200 OK\r\n",         // a status line: no colon
      "X-E:\r\n",                    // empty value
      "X-Rep: one\r\n",              // replaced by the next
      "X-Rep: two\r\n",
      "x-a: lower\r\n",              // two names differing in case
      "X-A: upper\r\n",
      "X-Colon: a: b : c \r\n",      // everything after the first colon
      " Lead: kept blank\r\n",       // the leading blank stays in the name
      "X-Pad: \t\v\f value \t \r\n",
      "\r\n",
      " \t\n",
      "NoColon\r\n",
      "Trail:x",
      "",
  };
  HTTP::HeaderMap headers;
  for (const char *line : lines) {
    std::string copy = line;
    EXPECT_EQ(HTTP::HeaderCallback(copy.data(), 1, copy.size(), &headers), copy.size()) << line;
  }
  HTTP::HeaderMap expected = {{"X-E", ""},          {"X-Rep", "two"},       {"x-a", "lower"},
                              {"X-A", "upper"},     {"X-Colon", "a: b : c"}, {" Lead", "kept blank"},
                              {"X-Pad", "value"},   {"Trail", "x"}};
  EXPECT_EQ(headers, expected);
}

TEST(AnalyticsHTTP, ReadCallbackHandsOutTheBodyInPieces) {
  HTTP::Body empty;
  HTTP::BodyReader atEnd{&empty, 0};
  char room[4];
  EXPECT_EQ(HTTP::ReadCallback(room, 1, sizeof room, &atEnd), 0u);

  HTTP::Body body;
  for (int i = 0; i < 10; i++)
    body.append((uint8_t)('a' + i));
  HTTP::BodyReader reader{&body, 0};
  std::string got;
  size_t n;
  std::vector<size_t> pieces;
  while ((n = HTTP::ReadCallback(room, 2, 2, &reader)) > 0) {
    got.append(room, n);
    pieces.push_back(n);
  }
  EXPECT_EQ(got, "abcdefghij");
  EXPECT_EQ(pieces, (std::vector<size_t>{4, 4, 2}));
}

// A reply body takes pieces up to its limit; the piece that would pass it is
// refused whole and marks the body.
TEST(AnalyticsHTTP, WriteCallbackKeepsTheReplyToItsLimit) {
  struct Case {
    size_t limit;
    std::vector<size_t> pieces;
    size_t kept;  // pieces taken before the refusal (all: none refused)
  } cases[] = {
      {10, {4, 6}, 2}, {10, {4, 7}, 1}, {0, {0, 1}, 1}, {3, {5}, 0},
      {HTTP::kMaxReplySize, {HTTP::kMaxReplySize - 1, 1, 1}, 2}, {HTTP::kMaxReplySize, {HTTP::kMaxReplySize + 1}, 0},
  };
  for (const Case &c : cases) {
    HTTP::ReplyBody reply;
    reply.limit = c.limit;
    size_t taken = 0, held = 0;
    for (size_t n : c.pieces) {
      std::string piece(n, 'x');
      size_t got = HTTP::WriteCallback(piece.data(), 1, n, &reply);
      if (got != n) {
        EXPECT_EQ(got, 0u);
        break;
      }
      taken++;
      held += n;
    }
    EXPECT_EQ(taken, c.kept) << c.limit;
    EXPECT_EQ(reply.overflowed, taken < c.pieces.size()) << c.limit;
    EXPECT_EQ(reply.body.size(), held) << c.limit;
  }
  EXPECT_EQ(HTTP::ReplyBody().limit, 1048576u);
}

// ---- Bodies ----------------------------------------------------------------------

std::string PythonStrerror(int error) {
  std::string text = RunCommand("/usr/bin/python3 -c 'import os; print(os.strerror(" + std::to_string(error) + "))'");
  return text.substr(0, text.find('\n'));
}

TEST(AnalyticsHTTP, BodyAppendsFilesAfterItsBytes) {
  ScratchDir dir("body");
  std::string bytes("\0 \t\r\n\xff text", 12);
  WriteWholeFile(dir.Path("data"), bytes);
  HTTP::Body body;
  body.append('>');
  body.appendFile(dir.Path("data"));
  EXPECT_EQ(body.toString(), ">" + bytes);
  EXPECT_EQ(body.size(), 13u);
  EXPECT_EQ(body.at(6), 0xffu);
  EXPECT_THROW(body.at(-1), std::out_of_range);
  EXPECT_THROW(body.at(13), std::out_of_range);
}

TEST(AnalyticsHTTP, BodyRefusesUnreadableAndOversizedFilesAndKeepsItsBytes) {
  ScratchDir dir("body");
  // Sparse files: their size is what counts, nothing of them is read.
  RunCommand("truncate -s 2147483648 '" + dir.Path("2GiB") + "' && truncate -s 2147483647 '" +
             dir.Path("2GiB-1") + "'");
  struct Case {
    std::string path;
    std::string detail;
  } cases[] = {
      {dir.Path("missing"), PythonStrerror(2)},
      {dir.path(), PythonStrerror(21)},
      {dir.Path("2GiB"), "File too large"},
      {dir.Path("2GiB-1"), "File too large"},  // with the byte the body holds, one too many
  };
  for (const Case &c : cases) {
    HTTP::Body body;
    body.append('k');
    try {
      body.appendFile(c.path);
      ADD_FAILURE() << c.path << " was appended";
    } catch (const HTTP::Exception &e) {
      EXPECT_EQ(std::string(e.what()), "HTTP::Body: Failed to append file '" + c.path + "' (" + c.detail + ")");
    }
    EXPECT_EQ(body.toString(), "k");
  }
  // Through the PUT request, the same message.
  HTTP::PUTRequest put("https://127.0.0.1/");
  EXPECT_THROW(put.setBodyFromFile(dir.Path("missing")), HTTP::Exception);
  EXPECT_EQ(put.getBody().size(), 0u);
}

// ---- Transfers -----------------------------------------------------------------

class AnalyticsTransfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new LocalTLSServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->started()); }

  // A factory for the test authority, with a time limit so that no test hangs.
  static HTTP::RequestFactory Factory() {
    HTTP::RequestFactory factory;
    factory.setCABundle(server_->CABundle());
    factory.setTimeout(30);
    return factory;
  }

  static LocalTLSServer *server_;
};
LocalTLSServer *AnalyticsTransfer::server_ = nullptr;

TEST_F(AnalyticsTransfer, GetReturnsStatusHeadersAndBody) {
  HTTP::GETRequest get = Factory().createGET(server_->URL(LocalTLSServer::kGood, "/hello"));
  for (int round = 0; round < 2; round++) {  // a request can be performed again
    HTTP::Response r = get.perform();
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body().toString(), std::string("hello\0body", 10));
    const HTTP::HeaderMap &h = r.headers();
    EXPECT_EQ(h.at("X-Value"), "a: b");
    EXPECT_EQ(h.at("X-Empty"), "");
    EXPECT_EQ(h.at("X-Twice"), "second");
    EXPECT_EQ(h.at("x-case"), "lower");
    EXPECT_EQ(h.at("X-Case"), "upper");
    EXPECT_EQ(h.at("Content-Length"), "10");
  }
}

TEST_F(AnalyticsTransfer, ErrorStatusComesBackWithItsBody) {
  HTTP::Response r = Factory().createGET(server_->URL(LocalTLSServer::kGood, "/missing")).perform();
  EXPECT_EQ(r.status(), 404);
  EXPECT_EQ(r.body().toString(), "no such page");
}

TEST_F(AnalyticsTransfer, PutSendsTheWholeFile) {
  ScratchDir dir("put");
  std::mt19937 random(98);
  for (size_t size : {size_t(0), size_t(3), size_t(1) << 20}) {
    std::string bytes(size, '\0');
    for (char &c : bytes)
      c = (char)(random() & 0xff);
    std::string path = dir.Path(("body" + std::to_string(size)).c_str());
    WriteWholeFile(path, bytes);
    std::string sum = RunCommand("sha256sum '" + path + "'").substr(0, 64);

    HTTP::PUTRequest put = Factory().createPUT(server_->URL(LocalTLSServer::kGood, "/upload"));
    put.setBodyFromFile(path);
    for (int round = 0; round < 2; round++) {
      HTTP::Response r = put.perform();
      EXPECT_EQ(r.status(), 200);
      EXPECT_EQ(r.body().toString(), std::to_string(size) + " " + sum) << size << " bytes, round " << round;
    }
  }
}

TEST_F(AnalyticsTransfer, PostSendsFieldsThenFilesInNameOrder) {
  ScratchDir dir("post");
  WriteWholeFile(dir.Path("z.bin"), std::string("\0zed\r\n", 6));
  HTTP::POSTRequest post = Factory().createPOST(server_->URL(LocalTLSServer::kGood, "/form"));
  post.addField("b", "bee");
  post.addField("a", "old");
  post.addField("a", "ay");  // replaces
  post.addField("c", std::string("x\0y", 3));  // sent whole
  post.addFile("z", dir.Path("z.bin"));
  // A file's type follows its name's extension.
  WriteWholeFile(dir.Path("notes.txt"), "n");
  post.addFile("y", dir.Path("notes.txt"));
  for (int round = 0; round < 2; round++) {
    HTTP::Response r = post.perform();
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body().toString(),
              "a - - 6179\nb - - 626565\nc - - 780079\ny notes.txt text/plain 6e\n"
              "z z.bin application/octet-stream 007a65640d0a");
  }
  // A file that cannot be read is refused before anything is sent.
  post.addFile("m", dir.Path("missing"));
  try {
    post.perform();
    ADD_FAILURE() << "a missing file was sent";
  } catch (const HTTP::Exception &e) {
    EXPECT_STREQ(e.what(), "Failed to prepare form file 'm' (26)");
  }
}

// A TCP socket bound to a free loopback port, listening when listening is
// set; its https URL in url.
int LoopbackSocket(bool listening, std::string &url) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(s, (sockaddr *)&address, sizeof address), 0);
  if (listening) {
    EXPECT_EQ(listen(s, 4), 0);
  }
  EXPECT_EQ(getsockname(s, (sockaddr *)&address, &length), 0);
  url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  return s;
}

TEST_F(AnalyticsTransfer, FailedTransfersThrowLibcurlsText) {
  // A port nothing listens on: bound, then closed.
  std::string closed;
  close(LoopbackSocket(false, closed));
  std::string good = server_->URL(LocalTLSServer::kGood, "/hello");
  std::string plain = "http" + good.substr(5);

  struct Case {
    std::string url;
    std::string caBundle;
    CURLcode code;
  } cases[] = {
      {server_->URL(LocalTLSServer::kForeign, "/hello"), server_->CABundle(), CURLE_PEER_FAILED_VERIFICATION},
      {server_->URL(LocalTLSServer::kNamed, "/hello"), server_->CABundle(), CURLE_PEER_FAILED_VERIFICATION},
      {good, "", CURLE_PEER_FAILED_VERIFICATION},  // the system's store does not know the test authority
      {plain, server_->CABundle(), CURLE_UNSUPPORTED_PROTOCOL},
      {"file:///etc/hostname", server_->CABundle(), CURLE_UNSUPPORTED_PROTOCOL},
      {closed, server_->CABundle(), CURLE_COULDNT_CONNECT},
  };
  for (const Case &c : cases) {
    HTTP::GETRequest get(c.url);
    get.setCABundle(c.caBundle);
    get.setTimeout(30);
    try {
      get.perform();
      ADD_FAILURE() << c.url << " was fetched";
    } catch (const HTTP::Exception &e) {
      std::string message = e.what(), head = std::string(curl_easy_strerror(c.code)) + " (";
      EXPECT_EQ(message.compare(0, head.size(), head), 0) << c.url << ": " << message;
      EXPECT_GT(message.size(), head.size() + 2) << "the error buffer's text is missing";
      EXPECT_EQ(message.substr(message.size() - 2), " )") << message;
    }
  }

  // A PUT cannot write a local file.
  ScratchDir dir("put");
  HTTP::PUTRequest put("file://" + dir.Path("written"));
  EXPECT_THROW(put.perform(), HTTP::Exception);
  EXPECT_EQ(access(dir.Path("written").c_str(), F_OK), -1);
}

// Replies the client must not hold: 2 GiB announced (refused before its
// body), an endless chunked body (cut at 1 MiB); a service that answers
// nothing and a port that never completes TLS both end within their limits.
TEST_F(AnalyticsTransfer, OversizedAndStalledRepliesFailTheTransfer) {
  std::string mute;
  const int listener = LoopbackSocket(true, mute);  // connections wait in the backlog, never accepted
  struct Case {
    std::string url;
    CURLcode code;
    const char *detail;  // a part of the error buffer's text
  } cases[] = {
      {server_->URL(LocalTLSServer::kGood, "/huge"), CURLE_FILESIZE_EXCEEDED, ""},
      {server_->URL(LocalTLSServer::kGood, "/endless"), CURLE_WRITE_ERROR, "reply body larger than 1048576 bytes"},
      {server_->URL(LocalTLSServer::kGood, "/silent"), CURLE_OPERATION_TIMEDOUT, "too slow"},
      {mute, CURLE_OPERATION_TIMEDOUT, "SSL connection timeout"},
  };
  HTTP::RequestFactory factory = Factory();
  factory.setTimeout(0);  // the stall limits alone end them
  factory.setConnectTimeout(2);
  factory.setLowSpeedLimit(1, 2);
  for (const Case &c : cases) {
    try {
      factory.createGET(c.url).perform();
      ADD_FAILURE() << c.url << " was fetched";
    } catch (const HTTP::Exception &e) {
      std::string message = e.what(), head = std::string(curl_easy_strerror(c.code)) + " (";
      EXPECT_EQ(message.compare(0, head.size(), head), 0) << c.url << ": " << message;
      EXPECT_NE(message.find(c.detail), std::string::npos) << c.url << ": " << message;
    }
  }
  close(listener);
}

TEST(AnalyticsHTTP, FactoryAppliesItsSettings) {
  HTTP::RequestFactory factory;
  factory.setTimeout(7);
  factory.setProxy({"proxy:3128", "", ""});
  factory.setCABundle("/ca-bundle.crt");
  factory.setVerbose(true);
  factory.setConnectTimeout(5);
  factory.setLowSpeedLimit(100, 9);
  HTTP::PUTRequest put = factory.createPUT("https://example.invalid/a");
  HTTP::POSTRequest post = factory.createPOST("https://example.invalid/b");
  HTTP::GETRequest get = factory.createGET("https://example.invalid/c");
  for (const HTTP::Request *r : {(HTTP::Request *)&put, (HTTP::Request *)&post, (HTTP::Request *)&get}) {
    EXPECT_EQ(r->getTimeout(), 7);
    EXPECT_EQ(r->getProxy().host, "proxy:3128");
    EXPECT_EQ(r->getCABundle(), "/ca-bundle.crt");
    EXPECT_TRUE(r->getVerbose());
    EXPECT_EQ(r->getConnectTimeout(), 5);
    EXPECT_EQ(r->getLowSpeedLimit(), 100);
    EXPECT_EQ(r->getLowSpeedTime(), 9);
  }
  EXPECT_EQ(get.getURL(), "https://example.invalid/c");
  HTTP::GETRequest plain("https://example.invalid/");
  EXPECT_EQ(plain.getTimeout(), 0);
  EXPECT_EQ(plain.getProxy().host, "");
  EXPECT_EQ(plain.getCABundle(), "");
  EXPECT_FALSE(plain.getVerbose());
  // Without settings a request still gives up on a stalled peer.
  HTTP::GETRequest made = HTTP::RequestFactory().createGET("https://example.invalid/");
  for (const HTTP::Request *r : {(HTTP::Request *)&plain, (HTTP::Request *)&made}) {
    EXPECT_EQ(r->getConnectTimeout(), 30);
    EXPECT_EQ(r->getLowSpeedLimit(), 1);
    EXPECT_EQ(r->getLowSpeedTime(), 60);
  }
}

}  // namespace
