// System code page <-> UTF-8, with iconv as the oracle.
#include <parlo/codepage.h>

#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>
#include <string.h>

#include <random>
#include <string>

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

}  // namespace
