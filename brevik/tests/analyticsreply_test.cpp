// The upload reply parsers.  Python's pyexpat (over the same libexpat) gives
// the error texts, and urllib.parse.unquote_to_bytes the decoded addresses.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/replyparsers.h"
#include "testfiles.h"

namespace {

using namespace Velmont::Analytics;

// Feeds small XML replies to the two parsers and compares the result objects or exception texts
// with literal tables or with the answers of a Python script. Hex writes two lower-case digits per
// byte, the same form as Python's bytes.hex(), so that arbitrary bytes can travel and be compared
// as plain text lines. Answers are matched to inputs by position, so a script must print exactly
// one line per input, and the tests check the count before they index.
std::string Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xff must give the indexes 15 and 15, not a negative
  // one.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs a Python script with input on its standard input; its output lines.
std::vector<std::string> PythonLines(const std::string &script, const std::string &input) {
  ScratchDir dir("reply");
  WriteWholeFile(dir.Path("oracle.py"), script);
  WriteWholeFile(dir.Path("oracle.in"), input);
  // Script and input go through files, so the shell parses only the two quoted paths; quotes in
  // the script or in an address need no escaping.
  std::istringstream out(RunCommand("/usr/bin/python3 '" + dir.Path("oracle.py") + "' < '" + dir.Path("oracle.in") + "'"));
  std::vector<std::string> lines;
  // An empty output line is kept as an empty string, which an empty address relies on, while the
  // final newline adds no extra entry.
  for (std::string line; std::getline(out, line);)
    lines.push_back(line);
  return lines;
}

AnalyticsUploadRequestResponse ParseUploadReply(const std::string &text) {
  // A new parser for each call, so nothing from one reply can carry over into the next.
  return AnalyticsUploadRequestResponseParser().parse(text);
}

TEST(AnalyticsReply, UploadRequestFieldsComeFromTheirElements) {
  // Each row gives a reply and the value expected from every getter; a field whose element is
  // missing must stay false, 0 or empty.
  struct Case {
    const char *xml;
    bool allowed;
    const char *reason;
    // Reading stops at the first character that is no digit, so "404abc" gives 404; a number too
    // large for 32 bits is expected as INT32_MAX.
    int32_t code;
    const char *url;
    bool error;
    const char *message;
  } cases[] = {
      {"<r><allowed>true</allowed><url>https://s/put?a=1</url></r>", true, "", 0, "https://s/put?a=1", false, ""},
      {"<r><allowed>True</allowed></r>", false, "", 0, "", false, ""},
      {"<r><allowed> true</allowed></r>", false, "", 0, "", false, ""},
      {"<r><allowed>true</allowed><allowed>no</allowed></r>", false, "", 0, "", false, ""},
      // Each piece replaces the one before: an entity and a line break are pieces of their own.
      {"<r><reason>a&amp;b</reason></r>", false, "b", 0, "", false, ""},
      {"<r><reason>line one\nline two</reason></r>", false, "line two", 0, "", false, ""},
      {"<r><reason>ends\n</reason></r>", false, "\n", 0, "", false, ""},
      {"<r><reason> kept blanks </reason></r>", false, " kept blanks ", 0, "", false, ""},
      {"<r><url></url><reason/></r>", false, "", 0, "", false, ""},
      // "error" at any depth, even empty; "message" anywhere.
      {"<r><a><b><error/></b></a><allowed>true</allowed></r>", true, "", 0, "", true, ""},
      {"<r><error><message>denied</message></error></r>", false, "", 0, "", true, "denied"},
      {"<r><message>loose</message></r>", false, "", 0, "", false, "loose"},
      {"<r><code>404abc</code></r>", false, "", 404, "", false, ""},
      {"<r><code>abc</code></r>", false, "", 0, "", false, ""},
      {"<r><code> \t-12</code></r>", false, "", -12, "", false, ""},
      {"<r><code>99999999999</code></r>", false, "", INT32_MAX, "", false, ""},
      {"<r><url>https://s/a%20b%00tail</url></r>", false, "", 0, "https://s/a b", false, ""},
      {"<r><url>a+b%2Bc</url></r>", false, "", 0, "a+b+c", false, ""},
      // Any root, any depth; names compare exactly; attributes are ignored.
      {"<whatever><deep x='1'><url y='2'>u</url></deep></whatever>", false, "", 0, "u", false, ""},
      {"<r><URL>x</URL><ns:url>y</ns:url><Allowed>true</Allowed><errors/></r>", false, "", 0, "", false, ""},
      // Text of an unknown element inside a known one is dropped, the known one's own text kept.
      {"<r><reason>outer<b>inner</b></reason></r>", false, "outer", 0, "", false, ""},
  };
  for (const Case &c : cases) {
    AnalyticsUploadRequestResponse r = ParseUploadReply(c.xml);
    EXPECT_EQ(r.allowed(), c.allowed) << c.xml;
    EXPECT_EQ(r.reason(), c.reason) << c.xml;
    EXPECT_EQ(r.code(), c.code) << c.xml;
    EXPECT_EQ(r.url(), c.url) << c.xml;
    EXPECT_EQ(r.error(), c.error) << c.xml;
    EXPECT_EQ(r.message(), c.message) << c.xml;
  }
}

TEST(AnalyticsReply, StorageErrorFieldsComeFromTheirElements) {
  S3ErrorResponse r = S3ErrorResponseParser().parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code>"
      "<Message>The specified key does not exist.</Message><Resource>/bucket/key</Resource>"
      "<RequestId>4442587FB7D0A2F9</RequestId></Error>");
  EXPECT_EQ(r.Code(), "NoSuchKey");
  EXPECT_EQ(r.Message(), "The specified key does not exist.");
  EXPECT_EQ(r.Resource(), "/bucket/key");
  EXPECT_EQ(r.RequestId(), "4442587FB7D0A2F9");

  // Code takes the text of the nested, capitalised element, and Message keeps only the piece after
  // the entity, so "x&amp;y" leaves "y".
  S3ErrorResponse other = S3ErrorResponseParser().parse(
      "<x><code>lower</code><Message>x&amp;y</Message><deep><Code>A%20B</Code></deep></x>");
  EXPECT_EQ(other.Code(), "A%20B");  // not decoded
  EXPECT_EQ(other.Message(), "y");
  EXPECT_EQ(other.Resource(), "");
  EXPECT_EQ(other.RequestId(), "");
}

TEST(AnalyticsReply, MalformedRepliesThrowExpatsText) {
  const std::vector<std::string> documents = {
      "", "<r>", "<r></s>", "<r>&bogus;</r>", "<a/><b/>", "\x01", "<r a='1' a='2'/>", "text", "<r>\xff</r>",
  };
  // Hex keeps each document on one line even when it is a control byte or invalid UTF-8. The empty
  // document becomes an empty line, which fromhex turns back into no bytes.
  std::string input;
  for (const std::string &d : documents)
    input += Hex(d) + "\n";
  std::vector<std::string> expected = PythonLines(
      "import sys, xml.parsers.expat as x\n"
      "for line in sys.stdin:\n"
      "    try:\n"
      "        x.ParserCreate().Parse(bytes.fromhex(line.strip()), True)\n"
      "        print('parsed')\n"
      "    except x.ExpatError as e:\n"
      "        print(x.ErrorString(e.code))\n",
      input);
  ASSERT_EQ(expected.size(), documents.size());
  // Pins one known text, so that a script failing in some uniform way cannot pass as the oracle.
  EXPECT_EQ(expected[0], "no element found");
  for (size_t i = 0; i < documents.size(); i++) {
    try {
      ParseUploadReply(documents[i]);
      // Records the failure without leaving the test, so the remaining documents and the second
      // parser are still tried.
      ADD_FAILURE() << "parsed: " << documents[i];
    } catch (const AnalyticsUploadRequestResponseParserException &e) {
      EXPECT_EQ(e.what(), expected[i]) << Hex(documents[i]);
    }
    // The expected text depends only on the document, so both parsers share it although they look
    // for different elements.
    try {
      S3ErrorResponseParser().parse(documents[i]);
      ADD_FAILURE() << "parsed: " << documents[i];
    } catch (const S3ErrorResponseParserException &e) {
      EXPECT_EQ(e.what(), expected[i]) << Hex(documents[i]);
    }
  }
}

// Random percent-encoded addresses decode as Python decodes them, cut at the first NUL.
TEST(AnalyticsReply, AddressesArePercentDecoded) {
  // The fixed seed yields the same addresses on every run, so a failure can be repeated.
  std::mt19937 random(109);
  // Holds no '&' or '<', because the addresses are put into the XML unescaped: an entity would
  // split the text, and only its last piece would be kept.
  const std::string plain = "ABCXYZabcxyz0189-._~/:?=+;,!$'()*";
  const std::string hex = "0123456789abcdefABCDEF";
  std::vector<std::string> urls;
  std::string input;
  for (int i = 0; i < 1000; i++) {
    std::string url;
    // From 0 to 23 items; none gives an empty address and an empty expected line.
    int items = (int)(random() % 24);
    for (int k = 0; k < items; k++) {
      unsigned pick = random() % 100;
      // The bounds 45, 85 and 97 share out the picks: 45% plain characters, 40% escapes, 12% stray
      // percent signs and 3% encoded NULs.
      if (pick < 45) {
        url += plain[random() % plain.size()];
      } else if (pick < 85) {
        url += '%';
        // Mixed-case digits are wanted: "%fF" must decode to the single byte 0xff.
        url += hex[random() % hex.size()];
        url += hex[random() % hex.size()];
      } else if (pick < 97) {
        url += '%';  // a stray percent sign, with at most one digit behind it
        if (random() % 2)
          url += hex[random() % hex.size()];
        // This character may itself be a hex digit: "%4" followed by "A" reads as a whole escape,
        // and the oracle decides such cases too.
        url += plain[random() % plain.size()];
      } else {
        url += "%00";
      }
    }
    urls.push_back(url);
    input += url + "\n";
  }
  // Dropping the last element of the split removes only the empty string behind the final newline;
  // empty addresses stay. For "a%00b" the script prints "61".
  std::vector<std::string> expected = PythonLines(
      "import sys, urllib.parse\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(urllib.parse.unquote_to_bytes(line).split(b'\\0')[0].hex())\n",
      input);
  ASSERT_EQ(expected.size(), urls.size());
  // Compared as hex because a decoded address may hold line breaks or bytes that are not valid
  // UTF-8.
  for (size_t i = 0; i < urls.size(); i++)
    EXPECT_EQ(Hex(ParseUploadReply("<r><url>" + urls[i] + "</url></r>").url()), expected[i]) << urls[i];
}

}  // namespace
