// System code page <-> UTF-8 and named encodings, with iconv as the oracle.
#include <parlo/codepage.h>
#include <parlo/lang.h>

#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "parlo_test.h"

namespace {

// Runs under one C locale and restores "C" afterwards.
class ParloCodePage : public ::testing::Test {
 protected:
  void Use(const char *locale) {
    ASSERT_NE(setlocale(LC_ALL, locale), nullptr) << locale;
  }
  void TearDown() override { setlocale(LC_ALL, "C"); }
};

std::string ToUtf8(const std::string &s, uint32_t size, bool *ok) {
  std::string dst(size, '\x55');
  char *r = ParloConvertTextToUTF8(s.c_str(), dst.data(), size, 0);
  *ok = r == dst.data();
  return r ? std::string(r) : std::string();
}

std::string FromUtf8(const std::string &s, uint32_t size, bool *ok) {
  std::string dst(size, '\x55');
  char *r = ParloConvertTextFromUTF8(s.c_str(), dst.data(), size, 0);
  *ok = r == dst.data();
  return r ? std::string(r) : std::string();
}

TEST_F(ParloCodePage, AsciiIsCopiedAndNeedsItsLengthPlusOne) {
  bool ok;
  EXPECT_EQ(ToUtf8("0123456789", 11, &ok), "0123456789");
  EXPECT_TRUE(ok);
  EXPECT_EQ(FromUtf8("0123456789", 11, &ok), "0123456789");
  EXPECT_TRUE(ok);
  // Too long for the room: a failure, destination untouched (an empty
  // text would lose the text without a word).
  char dst[10];
  memset(dst, 'x', sizeof dst);
  EXPECT_EQ(ParloConvertTextToUTF8("0123456789", dst, 10, 0), nullptr);
  EXPECT_EQ(ParloConvertTextFromUTF8("0123456789", dst, 10, 0), nullptr);
  EXPECT_EQ(std::string(dst, 10), std::string(10, 'x'));
  // In place: untouched, whatever the size.
  char same[] = "in place";
  EXPECT_EQ(ParloConvertTextToUTF8(same, same, 1, 0), same);
  EXPECT_STREQ(same, "in place");
  EXPECT_EQ(ParloConvertTextFromUTF8(same, same, 1, 0), same);
  // Empty source: empty destination.
  EXPECT_EQ(ParloConvertTextToUTF8("", dst, 1, 0), dst);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(ParloConvertTextToUTF8("", dst, 0, 0), dst);
  // Null arguments.
  EXPECT_EQ(ParloConvertTextToUTF8(nullptr, dst, 10, 0), nullptr);
  EXPECT_EQ(ParloConvertTextFromUTF8("a", nullptr, 10, 0), nullptr);
}

TEST_F(ParloCodePage, Utf8LocaleMatchesIconv) {
  Use("C.UTF-8");
  ASSERT_STREQ(nl_langinfo(CODESET), "UTF-8");
  std::mt19937 rng(5);
  for (int round = 0; round < 300; round++) {
    std::u32string u;
    int n = 1 + int(rng() % 20);
    for (int i = 0; i < n; i++) {
      uint32_t c;
      do c = 1 + rng() % 0x2FFFF;
      while (c >= 0xD800 && c < 0xE000);
      u += char32_t(c);
    }
    std::string utf32(reinterpret_cast<const char *>(u.data()), u.size() * 4),
        utf8;
    ASSERT_TRUE(parlo_test::Iconv("UTF-32LE", "UTF-8", utf32, &utf8));
    bool ok;
    size_t m = utf8.size() + 1;
    bool ascii = true;
    for (unsigned char ch : utf8) ascii &= ch < 0x80;
    uint32_t toRoom = ascii ? m : m + 1, fromRoom = ascii ? m : 2 * m;
    EXPECT_EQ(ToUtf8(utf8, toRoom, &ok), utf8);
    EXPECT_TRUE(ok);
    EXPECT_EQ(FromUtf8(utf8, fromRoom, &ok), utf8);
    EXPECT_TRUE(ok);
    ToUtf8(utf8, toRoom - 1, &ok);
    EXPECT_FALSE(ok) << "room " << toRoom - 1;
    FromUtf8(utf8, fromRoom - 1, &ok);
    EXPECT_FALSE(ok) << "room " << fromRoom - 1;
  }
  // Bytes that are not UTF-8 become U+FFFD.
  bool ok;
  EXPECT_EQ(ToUtf8("a\xFF" "b", 16, &ok), "a\xEF\xBF\xBD" "b");
}

TEST_F(ParloCodePage, Latin1LocaleMatchesIconv) {
  std::string why;
  std::string name = parlo_test::Latin1Locale(&why);
  ASSERT_FALSE(name.empty()) << why;
  Use(name.c_str());
  ASSERT_STREQ(nl_langinfo(CODESET), "ISO-8859-1");
  bool ok;
  // é: m = 3 with the terminator, so 4 bytes of room towards UTF-8; back,
  // m = 2, so 2 * m = 4 bytes.
  EXPECT_EQ(ToUtf8("\xE9", 4, &ok), "\xC3\xA9");
  EXPECT_TRUE(ok);
  ToUtf8("\xE9", 3, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(FromUtf8("\xC3\xA9", 4, &ok), "\xE9");
  EXPECT_TRUE(ok);
  char dst[8];
  memset(dst, 'x', sizeof dst);
  EXPECT_EQ(ParloConvertTextFromUTF8("\xC3\xA9", dst, 3, 0), nullptr);
  EXPECT_EQ(std::string(dst, 3), "xxx");  // untouched
  // The room past the text is zeroed.
  EXPECT_EQ(ParloConvertTextFromUTF8("\xC3\xA9", dst, 8, 0), dst);
  EXPECT_EQ(std::string(dst, 4), std::string("\xE9\0\0\0", 4));
  EXPECT_EQ(dst[4], 'x');

  std::mt19937 rng(9);
  for (int round = 0; round < 300; round++) {
    std::string latin1;
    int n = 1 + int(rng() % 30);
    for (int i = 0; i < n; i++) latin1 += char(1 + rng() % 255);
    std::string utf8;
    ASSERT_TRUE(parlo_test::Iconv("ISO-8859-1", "UTF-8", latin1, &utf8));
    EXPECT_EQ(ToUtf8(latin1, uint32_t(utf8.size() + 2), &ok), utf8);
    EXPECT_TRUE(ok);
    EXPECT_EQ(FromUtf8(utf8, uint32_t(2 * (latin1.size() + 1)), &ok), latin1);
    EXPECT_TRUE(ok);
  }
  // In place, growing: the text is converted in full before it is written.
  char buf[16] = "\xE9t\xE9";
  EXPECT_EQ(ParloConvertTextToUTF8(buf, buf, sizeof buf, 0), buf);
  EXPECT_STREQ(buf, "\xC3\xA9t\xC3\xA9");
  // Characters Latin-1 lacks become '?'.
  EXPECT_EQ(FromUtf8("\xC3\xA9\xE2\x82\xAC", 16, &ok), "\xE9?");
}

TEST_F(ParloCodePage, CLocaleIsAscii) {
  Use("C");
  bool ok;
  EXPECT_EQ(FromUtf8("a\xC3\xA9", 16, &ok), "a?");
  EXPECT_EQ(ToUtf8("a\xE9", 16, &ok), "a\xEF\xBF\xBD");
}

// ---- Conversion between named encodings ----------------------------------

std::string Convert(const std::string &s, ParloEncodingId from, uint32_t size,
                    ParloEncodingId to, bool *ok) {
  std::string dst(size, '\x55');
  char *r = ParloConvertTextEncoding(s.c_str(), from, dst.data(), size, to);
  *ok = r == dst.data();
  if (!r) {
    // Untouched on failure.
    EXPECT_EQ(dst, std::string(size, '\x55'));
    return std::string();
  }
  return std::string(r);
}

// UTF-8 of one code point.
std::string Utf8(uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | c >> 6);
    s += char(0x80 | (c & 63));
  } else if (c < 0x10000) {
    s += char(0xE0 | c >> 12);
    s += char(0x80 | (c >> 6 & 63));
    s += char(0x80 | (c & 63));
  } else {
    s += char(0xF0 | c >> 18);
    s += char(0x80 | (c >> 12 & 63));
    s += char(0x80 | (c >> 6 & 63));
    s += char(0x80 | (c & 63));
  }
  return s;
}

// Random texts of characters each set holds, both ways, against iconv; the
// room the result needs is exactly its length and terminator.
TEST(ParloConvertEncoding, NamedSetsMatchIconvBothWays) {
  const struct {
    ParloEncodingId id;
    const char *iconv;
  } sets[] = {{PARLO_ENCODING_WESTERN, "WINDOWS-1252"}, {PARLO_ENCODING_SHIFT_JIS, "CP932"},
              {PARLO_ENCODING_EUC_JP, "EUC-JP"},       {PARLO_ENCODING_EUC_KR, "CP949"},
              {PARLO_ENCODING_GB2312, "GBK"},          {PARLO_ENCODING_BIG5, "CP950"}};
  const uint32_t ranges[][2] = {{0x20, 0x7E},     {0xA0, 0xFF},     {0x2010, 0x2030},
                                {0x20AC, 0x20AC}, {0x3041, 0x30FF}, {0x4E00, 0x9FFF},
                                {0xAC00, 0xD7A3}, {0xFF61, 0xFF9F}};
  std::mt19937 rng(17);
  for (const auto &set : sets) {
    parlo_test::Converter oracle("UTF-8", set.iconv), back(set.iconv, "UTF-8");
    std::vector<std::string> pool;
    while (pool.size() < 200) {
      const auto &r = ranges[rng() % (sizeof ranges / sizeof ranges[0])];
      std::string c = Utf8(r[0] + rng() % (r[1] - r[0] + 1)), coded;
      if (oracle.Convert(c, &coded)) pool.push_back(c);
    }
    for (int round = 0; round < 100; round++) {
      std::string utf8, coded, decoded;
      for (int n = 1 + int(rng() % 20); n > 0; n--) utf8 += pool[rng() % pool.size()];
      ASSERT_TRUE(oracle.Convert(utf8, &coded));
      // Not always utf8 itself: a code page may map two characters to one.
      ASSERT_TRUE(back.Convert(coded, &decoded));
      bool ok;
      uint32_t room = uint32_t(coded.size() + 1);
      EXPECT_EQ(Convert(utf8, PARLO_ENCODING_UTF8, room, set.id, &ok), coded) << set.iconv;
      EXPECT_TRUE(ok);
      Convert(utf8, PARLO_ENCODING_UTF8, room - 1, set.id, &ok);
      EXPECT_FALSE(ok) << set.iconv << " room " << room - 1;
      room = uint32_t(decoded.size() + 1);
      EXPECT_EQ(Convert(coded, set.id, room, PARLO_ENCODING_UTF8, &ok), decoded) << set.iconv;
      EXPECT_TRUE(ok);
      Convert(coded, set.id, room - 1, PARLO_ENCODING_UTF8, &ok);
      EXPECT_FALSE(ok) << set.iconv << " room " << room - 1;
    }
  }
}

TEST(ParloConvertEncoding, ReplacementsAndArguments) {
  bool ok;
  // One '?' for each byte the source does not hold and each character the
  // target lacks.
  EXPECT_EQ(Convert("a\xFF" "b\xE6\x97x", PARLO_ENCODING_UTF8, 16, PARLO_ENCODING_SHIFT_JIS, &ok),
            "a?b??x");
  EXPECT_EQ(Convert("\xF0\x9F\x98\x80 \xE2\x82\xAC", PARLO_ENCODING_UTF8, 16, PARLO_ENCODING_EUC_JP, &ok),
            "? ?");
  EXPECT_EQ(Convert("\x82\xA0\x81", PARLO_ENCODING_SHIFT_JIS, 16, PARLO_ENCODING_UTF8, &ok),
            "\xE3\x81\x82?");
  // Windows-1252 has the euro sign and curly quotes where ISO-8859-1 has
  // control codes.
  EXPECT_EQ(Convert("\x80\x93\xE9", PARLO_ENCODING_WESTERN, 16, PARLO_ENCODING_UTF8, &ok),
            "\xE2\x82\xAC\xE2\x80\x9C\xC3\xA9");
  // 0 is the current language's set: Western for English, whatever an
  // earlier case of the process chose.
  ParloSetLanguage("en");
  EXPECT_EQ(ParloEncoding(), PARLO_ENCODING_WESTERN);
  EXPECT_EQ(Convert("\xE9", PARLO_ENCODING_CURRENT, 8, PARLO_ENCODING_UTF8, &ok), "\xC3\xA9");
  EXPECT_EQ(Convert("\xC3\xA9", PARLO_ENCODING_UTF8, 8, PARLO_ENCODING_CURRENT, &ok), "\xE9");
  // ASCII is copied, within the same room rule.
  EXPECT_EQ(Convert("plain", PARLO_ENCODING_UTF8, 6, PARLO_ENCODING_BIG5, &ok), "plain");
  EXPECT_TRUE(ok);
  Convert("plain", PARLO_ENCODING_UTF8, 5, PARLO_ENCODING_BIG5, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(Convert("", PARLO_ENCODING_UTF8, 1, PARLO_ENCODING_BIG5, &ok), "");
  EXPECT_TRUE(ok);
  // In place, growing: the text is converted in full before it is written.
  char buf[16] = "\xE9t\xE9";
  EXPECT_EQ(ParloConvertTextEncoding(buf, PARLO_ENCODING_WESTERN, buf, sizeof buf, PARLO_ENCODING_UTF8), buf);
  EXPECT_STREQ(buf, "\xC3\xA9t\xC3\xA9");
  // Unknown identifiers, null arguments and no room at all.
  char dst[8] = "";
  EXPECT_EQ(ParloConvertTextEncoding("\xE9", 8, dst, 8, PARLO_ENCODING_UTF8), nullptr);
  EXPECT_EQ(ParloConvertTextEncoding("\xE9", PARLO_ENCODING_WESTERN, dst, 8, -1), nullptr);
  EXPECT_EQ(ParloConvertTextEncoding(nullptr, 1, dst, 8, 2), nullptr);
  EXPECT_EQ(ParloConvertTextEncoding("a", 1, nullptr, 8, 2), nullptr);
  EXPECT_EQ(ParloConvertTextEncoding("", 1, dst, 0, 2), nullptr);
}

}  // namespace
