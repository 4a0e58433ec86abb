// Natural comparison, capitalisation, case rules and byte search.
#include <parlo/compare.h>
#include <parlo/lang.h>

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "parlo_test.h"

namespace {

int Sign(int32_t v) { return (v > 0) - (v < 0); }

TEST(ParloCompare, NaturalOrderEdgeCases) {
  ParloSetLanguage("en");
  // Each row sorts strictly before the next.
  const std::vector<std::vector<const char *>> chains = {
      {"Apple", "apple", "Banana", "banana"},
      {"a2", "a10"},
      {"x9", "xA"},
      {"a1234567890", "a999"},  // a long run sorts before a short one
      {"file007", "file07", "file7", "file8"},
      {"07", "7"},
      {"0", "1"},
      {"00", "0"},
      {"", "\x01", "a"},
      {"a", "a0"},
      {"a1", "a1a"},
      {"v1.9", "v1.10", "v1.10.1"},
      {"1234567890", "1234567891"},       // two long runs: by character
      {"12345678900", "1234567899"},      // ... not by value
      {"1000000000", "999999999"},        // long before short
      {"abc", "abd", "abd0"},
  };
  for (const auto &chain : chains)
    for (size_t i = 0; i + 1 < chain.size(); i++) {
      EXPECT_LT(ParloCompare(chain[i], chain[i + 1]), 0)
          << chain[i] << " < " << chain[i + 1];
      EXPECT_GT(ParloCompare(chain[i + 1], chain[i]), 0)
          << chain[i + 1] << " > " << chain[i];
    }
  for (const char *s : {"a10", "7", "", "file007", "a12345678901x"})
    EXPECT_EQ(ParloCompare(s, s), 0) << s;
  EXPECT_EQ(ParloCompare(nullptr, ""), 0);
  EXPECT_LT(ParloCompare(nullptr, "a"), 0);
  EXPECT_GT(ParloCompare("a", nullptr), 0);
}

TEST(ParloCompare, WesternCollationGroups) {
  ParloSetLanguage("en");
  // Group boundaries of the collation, ascending.
  const char *order[] = {
      "\x01", "\x1F", "\x80", "\x9F", " ", "\xA0", "!", "/", ":", "@",
      "\xA1", "\xBF", "[", "`", "0", "9", "A", "a", "\xC0", "\xE0",
      "\xC6", "\xE6", "B", "b", "C", "c", "\xC7", "\xE7", "D", "d",
      "\xD0", "\xF0", "E", "\xCB", "\xEB", "N", "n", "\xD1", "\xF1", "O",
      "\xD6", "\xF6", "Y", "y", "\xDD", "\xFD", "\xFF", "Z", "z", "\xDE",
      "\xFE", "\xDF", "\xD7", "\xF7", "\xD8", "\xF8", "{", "~", "\x7F"};
  for (size_t i = 0; i + 1 < std::size(order); i++)
    EXPECT_LT(ParloCompare(order[i], order[i + 1]), 0)
        << std::hex << int((unsigned char)order[i][0]) << " < "
        << int((unsigned char)order[i + 1][0]);
  // Every byte weighs differently: only equal texts compare 0.
  for (int a = 1; a < 256; a++)
    for (int b = 1; b < 256; b++) {
      char x[2] = {char(a), 0}, y[2] = {char(b), 0};
      ASSERT_EQ(ParloCompare(x, y) == 0, a == b) << a << " " << b;
    }
}

TEST(ParloCompare, MultiByteSetsCollateByCode) {
  ParloSetLanguage("ja");
  EXPECT_LT(ParloCompare("\x82\x60", "\x82\x81"), 0);
  EXPECT_LT(ParloCompare("z", "\x82\x60"), 0);         // 0x7A < 0x8260
  EXPECT_LT(ParloCompare("\xA6", "\x82\x60"), 0);      // 0xA6 < 0x8260
  EXPECT_LT(ParloCompare("B", "a"), 0);                // by code, not "en"
  EXPECT_LT(ParloCompare("\x82\x60" "2", "\x82\x60" "10"), 0);
  ParloSetLanguage("en");
  EXPECT_LT(ParloCompare("a", "B"), 0);
}

// Texts built to meet the digit-run rules: runs around the 10-digit limit,
// leading zeros, and separators on both sides of the digits' weights.
std::string RandomName(std::mt19937 &rng, bool multiByte) {
  static const char *chunks[] = {
      "0", "00", "7", "07", "10", "3", "9", "999999999", "000000001",
      "1000000000", "2000000000", "9999999999", "0000000000", "12345678901",
      "a", "A", "b", "_", " ", "-", "~", "\xE9", "\xC9"};
  static const char *mb[] = {"\x82\x60", "\x82\x81", "\xA4\x40"};
  std::string s;
  int n = int(rng() % 5);
  for (int i = 0; i < n; i++) {
    if (multiByte && rng() % 5 == 0)
      s += mb[rng() % std::size(mb)];
    else
      s += chunks[rng() % std::size(chunks)];
  }
  return s;
}

TEST(ParloCompare, IsStrictWeakOrder) {
  for (const char *lang : {"en", "ja"}) {
    SCOPED_TRACE(lang);
    ParloSetLanguage(lang);
    std::mt19937 rng(77);
    bool mb = lang[0] == 'j';
    // Pairs: antisymmetric, 0 exactly for equal texts.
    for (int i = 0; i < 20000; i++) {
      std::string a = RandomName(rng, mb), b = RandomName(rng, mb);
      int ab = Sign(ParloCompare(a.c_str(), b.c_str()));
      int ba = Sign(ParloCompare(b.c_str(), a.c_str()));
      ASSERT_EQ(ab, -ba) << a << " | " << b;
      ASSERT_EQ(ab == 0, a == b) << a << " | " << b;
    }
    // Triples, all of them over a small set: transitive.  The set holds
    // the triple that mixing lexical long runs with numeric short runs
    // would turn into a cycle.
    std::vector<std::string> set = {"2000000000", "3", "10", "a9999999999",
                                    "a1", "a0000000001"};
    while (set.size() < 70) set.push_back(RandomName(rng, mb));
    const size_t n = set.size();
    std::vector<int> cmp(n * n);
    for (size_t i = 0; i < n; i++)
      for (size_t j = 0; j < n; j++)
        cmp[i * n + j] = Sign(ParloCompare(set[i].c_str(), set[j].c_str()));
    for (size_t i = 0; i < n; i++)
      for (size_t j = 0; j < n; j++)
        for (size_t k = 0; k < n; k++)
          if (cmp[i * n + j] <= 0 && cmp[j * n + k] <= 0) {
            ASSERT_LE(cmp[i * n + k], 0)
                << set[i] << " <= " << set[j] << " <= " << set[k];
          }
    // So std::sort gives an order in which every pair agrees.
    std::vector<std::string> sorted = set;
    std::sort(sorted.begin(), sorted.end(), [](auto &x, auto &y) {
      return ParloCompare(x.c_str(), y.c_str()) < 0;
    });
    for (size_t i = 0; i < n; i++)
      for (size_t j = i + 1; j < n; j++)
        ASSERT_LE(ParloCompare(sorted[i].c_str(), sorted[j].c_str()), 0);
  }
}

TEST(ParloCapitalize, WesternFlags) {
  ParloSetLanguage("en");
  struct {
    const char *in;
    int32_t flags;
    const char *out;
  } cases[] = {
      {"hELLO wORLD", 0, "Hello world"},
      {"hELLO wORLD", 4, "HELLO WORLD"},
      {"hELLO wORLD", 8, "hello world"},
      {"hELLO wORLD", 12, "hello world"},
      {"hELLO wORLD", 1, "hELLO wORLD"},  // mixed case: unchanged
      {"HELLO", 1, "Hello"},
      {"hello", 1, "Hello"},
      {"\xE9T\xC9", 0, "\xC9t\xE9"},       // é T É -> É t é
      {"\xFF\xDF\xD7\xF7", 4, "\xFF\xDF\xD7\xF7"},
      {"", 0, ""},
      {"1abc", 0, "1abc"},                // the first character, not letter
  };
  for (const auto &c : cases) {
    std::string s = c.in;
    ParloCapitalize(s.data(), c.flags);
    EXPECT_EQ(s, c.out) << c.in << " flags " << c.flags;
  }
  ParloCapitalize(nullptr, 0);  // ignored
}

TEST(ParloCapitalize, MultiByteSetsChangeAsciiAndFullWidthOnly) {
  ParloSetLanguage("ja");
  std::string s = "\x82\x81" "b\xE9\xA6" "C\x82\x60";  // ａ b é ｦ C Ａ
  ParloCapitalize(s.data(), 0);
  EXPECT_EQ(s, "\x82\x60" "b\xE9\xA6" "c\x82\x81");
  ParloSetLanguage("zh_TW");
  s = "\xA3\x40\xA2\xCF";  // ｗ Ａ
  ParloCapitalize(s.data(), 4);
  EXPECT_EQ(s, "\xA2\xE5\xA2\xCF");  // Ｗ Ａ
  ParloCapitalize(s.data(), 8);
  EXPECT_EQ(s, "\xA3\x40\xA2\xE9");  // ｗ ａ
}

// "en" case rules against the C library's Unicode case mapping of the
// Latin-1 range, which has the same letters as Windows-1252 there.
TEST(ParloCaseRules, WesternMatchesLatin1CaseMapping) {
  ParloSetLanguage("en");
  ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  for (uint32_t b = 1; b < 256; b++) {
    uint32_t up = towupper(b), low = towlower(b);
    if (up > 0xFF || (b >= 0x80 && b < 0xA0)) up = b;
    if (low > 0xFF || (b >= 0x80 && b < 0xA0)) low = b;
    EXPECT_EQ(ParloCharUpper(b), up) << std::hex << b;
    EXPECT_EQ(ParloCharLower(b), low) << std::hex << b;
  }
  setlocale(LC_CTYPE, "C");
}

// Full-width letters of each multi-byte set against iconv's encoding of
// U+FF21..U+FF3A and U+FF41..U+FF5A.
TEST(ParloCaseRules, FullWidthLettersMatchIconv) {
  struct Case {
    const char *lang, *iconvName;
  } cases[] = {{"ja", "SHIFT_JIS"},
               {"ko", "EUC-KR"},
               {"zh_CN", "GB2312"},
               {"zh_TW", "BIG5"},
               {"zh_HK", "BIG5"}};
  auto codeOf = [](const char *enc, uint32_t u) {
    std::string utf32(4, '\0'), bytes;
    for (int i = 0; i < 4; i++) utf32[i] = char(u >> (8 * i));
    EXPECT_TRUE(parlo_test::Iconv("UTF-32LE", enc, utf32, &bytes));
    uint32_t code = 0;
    for (unsigned char b : bytes) code = code << 8 | b;
    return code;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lang);
    ParloSetLanguage(c.lang);
    for (uint32_t i = 0; i < 26; i++) {
      uint32_t up = codeOf(c.iconvName, 0xFF21 + i);
      uint32_t low = codeOf(c.iconvName, 0xFF41 + i);
      EXPECT_EQ(ParloCharUpper(low), up) << i;
      EXPECT_EQ(ParloCharLower(up), low) << i;
      EXPECT_EQ(ParloCharUpper(up), up);
      EXPECT_EQ(ParloCharLower(low), low);
      EXPECT_EQ(ParloCharUpper('a' + i), 'A' + i);
      EXPECT_EQ(ParloCharLower('A' + i), 'a' + i);
    }
    // Latin-1 bytes are no letters here (they are lead bytes or kana).
    EXPECT_EQ(ParloCharUpper(0xE9), 0xE9u);
    for (uint32_t k = 0xA1; k <= 0xDF; k++) EXPECT_EQ(ParloCharUpper(k), k);
  }
}

TEST(ParloSearch, ByByte) {
  const char path[] = "a/b/c";
  EXPECT_EQ(ParloSearch(path, '/', 0), path + 1);
  EXPECT_EQ(ParloSearch(path, '/', 1), path + 3);
  EXPECT_EQ(ParloSearch(path, ':', 0), nullptr);
  EXPECT_EQ(ParloSearch(path, 0, 0), path + 5);
  EXPECT_EQ(ParloSearch(path, 0, 1), path + 5);
  EXPECT_EQ(ParloSearch(path, 0x100 + '/', 0), path + 1);  // low byte
  EXPECT_EQ(ParloSearch(nullptr, '/', 0), nullptr);
  ParloSetLanguage("zh_TW");
  const char big5[] = "\xA5\x5C" "x";  // a trail byte equal to '\'
  EXPECT_EQ(ParloSearch(big5, '\\', 0), big5 + 1);
  ParloSetLanguage("en");
}

}  // namespace
