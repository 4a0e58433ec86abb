// Character reading and counting per encoding.
#include <parlo/encoding.h>
#include <parlo/lang.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parlo_test.h"

namespace {

// One character as the library reports it. The code packs the character's bytes with the first one
// highest, so the bytes 0x82 0x60 give 0x8260 with length 2; it is not a Unicode code point.
struct Pulled {
  uint32_t code;
  int32_t length;
};

// Every character of text read with ParloPullChar.
std::vector<Pulled> PullAll(const char *text) {
  std::vector<Pulled> out;
  const char *p = text;
  for (;;) {
    Pulled c{};
    const char *next = ParloPullChar(p, &c.code, &c.length);
    // At the terminator the reader returns null but still reports code 0 and length 1. The zeroed
    // c would pass the code check by itself; the length has to be written by the call.
    if (!next) {
      EXPECT_EQ(c.code, 0u);
      EXPECT_EQ(c.length, 1);
      break;
    }
    EXPECT_EQ(next, p + c.length);
    out.push_back(c);
    p = next;
  }
  return out;
}

// Under each language, a lead byte joins the next byte only if that byte is a valid trail.
// Otherwise the lead stands alone and the next byte is read afresh: under "ko", 0xB0 0x41 gives
// 0xB0 and then 'A', not one character of two bytes.
TEST(ParloEncoding, DoubleByteRulesPerLanguage) {
  struct Case {
    const char *lang, *text;
    std::vector<Pulled> want;
  } cases[] = {
      {"ja", "\x82\x60", {{0x8260, 2}}},
      {"ja", "\x82\x30", {{0x82, 1}, {'0', 1}}},       // 0x30 is no trail
      {"ja", "\xA6\xDF", {{0xA6, 1}, {0xDF, 1}}},       // half-width kana
      {"ja", "a\x81", {{'a', 1}, {0x81, 1}}},           // lead before the end
      {"ko", "\xB0\xA1x", {{0xB0A1, 2}, {'x', 1}}},
      {"ko", "\xB0\x41", {{0xB0, 1}, {'A', 1}}},
      {"zh_CN", "\xD6\xD0", {{0xD6D0, 2}}},
      {"zh_TW", "\xA4\x40", {{0xA440, 2}}},
      {"zh_TW", "\xC7\xA1", {{0xC7, 1}, {0xA1, 1}}},    // 0xC7 is never a lead
      {"zh_TW", "\xF9\x7F", {{0xF9, 1}, {0x7F, 1}}},    // 0x7F is no trail
      {"zh_HK", "\xC9\x40", {{0xC940, 2}}},
      {"en", "\x82\x60", {{0x82, 1}, {0x60, 1}}},
  };
  for (const Case &c : cases) {
    // Selects the set that both ParloPullChar and ParloNumChar read by, so it has to come before
    // PullAll.
    ParloSetLanguage(c.lang);
    std::vector<Pulled> got = PullAll(c.text);
    // Fatal on a mismatch, because the loop below indexes c.want by the size of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.lang << " " << c.text;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].code, c.want[i].code) << c.lang << " char " << i;
      EXPECT_EQ(got[i].length, c.want[i].length) << c.lang << " char " << i;
    }
    EXPECT_EQ(ParloNumChar(c.text), int32_t(c.want.size())) << c.lang;
  }
}

TEST(ParloEncoding, NullGuards) {
  uint32_t code = 7;
  int32_t len = 7;
  EXPECT_EQ(ParloPullChar(nullptr, &code, &len), nullptr);
  EXPECT_EQ(ParloPullChar("a", nullptr, &len), nullptr);
  // Still the marker 7: a null text leaves code alone, unlike the end of a text, which sets it to
  // 0.
  EXPECT_EQ(code, 7u);
  EXPECT_NE(ParloPullChar("ab", &code, nullptr), nullptr);  // length optional
  EXPECT_EQ(code, uint32_t('a'));
  EXPECT_EQ(ParloNumChar(nullptr), 0);
  EXPECT_EQ(ParloPullWhite(nullptr), nullptr);
  EXPECT_EQ(ParloNumCharWithEncoding(nullptr, PARLO_ENCODING_UTF8), 0);
  EXPECT_EQ(ParloNumCharWithEncoding(nullptr, PARLO_ENCODING_BIG5), 0);
  EXPECT_EQ(ParloPullCharWithEncoding(nullptr, &code, &len, 3), nullptr);
  // The marker text shows that a null source leaves dst as it was, rather than making it empty.
  char dst[4] = "xyz";
  ParloSubstring(nullptr, dst, 0, 2);
  EXPECT_STREQ(dst, "xyz");
}

// UTF-8 codes are packed bytes too: the trademark sign U+2122 is E2 84 A2 and reads as 0xE284A2.
TEST(ParloEncoding, Utf8Reader) {
  uint32_t code;
  int32_t len;
  const char tm[] = "\xE2\x84\xA2!";
  EXPECT_EQ(ParloPullCharWithEncoding(tm, &code, &len, PARLO_ENCODING_UTF8),
            tm + 3);
  EXPECT_EQ(code, 0xE284A2u);
  EXPECT_EQ(len, 3);
  const char four[] = "\xF0\x9F\x98\x80";
  ParloPullCharWithEncoding(four, &code, &len, PARLO_ENCODING_UTF8);
  EXPECT_EQ(code, 0xF09F9880u);
  EXPECT_EQ(len, 4);
  struct {
    const char *text;
    int32_t count;
  } counts[] = {
      {"abc", 3},
      {"\xF8", 1},                // no lead byte: one character
      {"\xC3\xA9t\xC3\xA9", 3},
      {"\x80\xBF", 2},            // stray continuation bytes
      {"\xE2\x84", 2},            // cut short: lead byte, then the 0x84
      {"\xF0\x9F\x98", 3},
      {"", 0},
  };
  for (const auto &c : counts)
    EXPECT_EQ(ParloNumCharWithEncoding(c.text, PARLO_ENCODING_UTF8), c.count)
        << c.text;
  // A sequence cut short by the terminator never reads past it.
  const char cut[] = "\xE2\x84";
  EXPECT_EQ(ParloPullCharWithEncoding(cut, &code, &len, PARLO_ENCODING_UTF8),
            cut + 1);
  // The lead byte alone is a one-byte character and the next read starts at 0x84, which is why the
  // table above counts 2 for the same text.
  EXPECT_EQ(code, 0xE2u);
  EXPECT_EQ(len, 1);
}

TEST(ParloEncoding, NamedEncodingPicksItsSet) {
  ParloSetLanguage("en");
  const char big5[] = "\xA4\x40\xA4\x41";
  // The named encoding wins over the current Western set: A4 40 and A4 41 are two Big5 pairs,
  // while the Western reading below counts four single bytes.
  EXPECT_EQ(ParloNumCharWithEncoding(big5, PARLO_ENCODING_BIG5), 2);
  EXPECT_EQ(ParloNumCharWithEncoding(big5, PARLO_ENCODING_WESTERN), 4);
  EXPECT_EQ(ParloNumCharWithEncoding("\x82\x60", PARLO_ENCODING_SHIFT_JIS), 1);
  EXPECT_EQ(ParloNumCharWithEncoding("\xB0\xA1", PARLO_ENCODING_EUC_KR), 1);
  EXPECT_EQ(ParloNumCharWithEncoding("\xB0\xA1", PARLO_ENCODING_GB2312), 1);
  // 0, 4 (EUC-JP, no set) and unknown identifiers follow the current set.
  for (ParloEncodingId id : {0, 4, 99, -1}) {
    // Each identifier is tried under two languages, since one result could not tell "follows the
    // current set" from a fixed choice: the same two bytes count 2 under "en" and 1 under "ja".
    ParloSetLanguage("en");
    EXPECT_EQ(ParloNumCharWithEncoding("\x82\x60", id), 2) << id;
    ParloSetLanguage("ja");
    EXPECT_EQ(ParloNumCharWithEncoding("\x82\x60", id), 1) << id;
    uint32_t code;
    int32_t len;
    ParloPullCharWithEncoding("\x82\x60", &code, &len, id);
    EXPECT_EQ(code, 0x8260u) << id;
  }
}

TEST(ParloEncoding, SubstringCountsCharacters) {
  char dst[32];
  ParloSetLanguage("ja");
  // The literal is split because a hex escape takes in every hex digit that follows, so the
  // letters b and c would become part of the byte before them.
  const char text[] = "a\x82\x60" "b\x82\x81" "c";  // a Ａ b ａ c
  // Start and count are in characters: this skips one byte for the a, then copies 2 + 1 + 2 = 5
  // bytes.
  ParloSubstring(text, dst, 1, 3);
  EXPECT_STREQ(dst, "\x82\x60" "b\x82\x81");
  ParloSubstring(text, dst, 0, 100);
  EXPECT_STREQ(dst, text);
  ParloSubstring(text, dst, 2, 0);
  EXPECT_STREQ(dst, "");
  ParloSubstring(text, dst, 2, -3);
  EXPECT_STREQ(dst, "");
  ParloSubstring(text, dst, 9, 2);  // first past the end
  EXPECT_STREQ(dst, "");
  ParloSetLanguage("en");
  ParloSubstring("hello", dst, 1, 3);
  EXPECT_STREQ(dst, "ell");
  char same[] = "hello world";
  // The source is also the destination: "world" moves from offset 6 to 0 and its terminator lands
  // on offset 5, the old space.
  ParloSubstring(same, same, 6, 5);  // within one buffer
  EXPECT_STREQ(same, "world");
}

TEST(ParloEncoding, WhiteSpaceAndEncodingIds) {
  const char blanks[] = " \t  ";
  // Nothing but blanks: the skip ends on the terminator, at offset 4, and still returns a pointer
  // into the text.
  EXPECT_EQ(ParloPullWhite(blanks), blanks + 4);
  const char text[] = " \t x";
  EXPECT_EQ(ParloPullWhite(text), text + 3);
  EXPECT_EQ(ParloIsWhite(' '), 1);
  EXPECT_EQ(ParloIsWhite('\t'), 1);
  EXPECT_EQ(ParloIsWhite('\n'), 0);
  EXPECT_EQ(ParloIsWhite(0xA0), 0);
  struct {
    const char *lang;
    ParloEncodingId id;
  } ids[] = {{"en", 1}, {"ja", 3}, {"ko", 5}, {"zh_CN", 6}, {"zh_TW", 7},
             {"zh_HK", 7}};
  for (const auto &c : ids) {
    ParloSetLanguage(c.lang);
    EXPECT_EQ(ParloEncoding(), c.id) << c.lang;
  }
}

// Random text made by iconv from random Unicode characters: the count and
// the characters the library reads agree with iconv's.
TEST(ParloEncoding, CountsMatchIconvForCjkEncodings) {
  struct Case {
    const char *lang, *iconvName;
    ParloEncodingId id;
  } cases[] = {{"ja", "SHIFT_JIS", 3},
               {"ko", "EUC-KR", 5},
               {"zh_CN", "GB2312", 6},
               {"zh_TW", "BIG5", 7}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.iconvName);
    // Every BMP character the encoding holds, with its bytes.  Control
    // characters and the private-use area (user-defined characters) are
    // left out: they are not text.
    std::vector<std::string> chars;
    // One converter serves all the characters of an encoding, so iconv is opened once and not some
    // sixty thousand times.
    parlo_test::Converter toEncoding("UTF-32LE", c.iconvName);
    for (uint32_t u = 0x20; u < 0x10000; u++) {
      // The last range joins the surrogates, D800 to DFFF, which are no characters, with the
      // private-use area, E000 to F8FF.
      if (u == 0x7F || (u >= 0x80 && u < 0xA0) || (u >= 0xD800 && u < 0xF900))
        continue;
      std::string utf32(4, '\0'), bytes;
      // Lowest byte first, as UTF-32LE wants: 0x3042 becomes 42 30 00 00.
      for (int i = 0; i < 4; i++) utf32[i] = char(u >> (8 * i));
      if (toEncoding.Convert(utf32, &bytes))
        chars.push_back(bytes);
    }
    // Guards the test itself: with few or no characters converted, the rounds below would prove
    // little, and an empty list would break the range of pick.
    ASSERT_GT(chars.size(), 5000u);
    ParloSetLanguage(c.lang);
    // The fixed seed, set anew for each encoding, lets a failing round be repeated.
    std::mt19937 rng(1234);
    // chars is in ascending order of u, so the first 64 entries, which the bias below draws on,
    // are the lowest characters from 0x20 up.
    std::uniform_int_distribution<size_t> pick(0, chars.size() - 1);
    for (int round = 0; round < 200; round++) {
      std::string text;
      std::vector<std::string> parts;
      int n = 1 + int(rng() % 60);
      for (int i = 0; i < n; i++) {
        // Bias towards ASCII now and then, so that single and double bytes
        // mix.
        const std::string &ch =
            rng() % 4 == 0 ? chars[rng() % 64] : chars[pick(rng)];
        parts.push_back(ch);
        text += ch;
      }
      // iconv has to find n characters in the joined bytes first; only then is n a fair measure
      // for the library.
      ASSERT_EQ(parlo_test::IconvCharCount(c.iconvName, text), n);
      ASSERT_EQ(ParloNumChar(text.c_str()), n) << round;
      ASSERT_EQ(ParloNumCharWithEncoding(text.c_str(), c.id), n);
      std::vector<Pulled> got = PullAll(text.c_str());
      ASSERT_EQ(got.size(), parts.size());
      for (size_t i = 0; i < parts.size(); i++) {
        uint32_t code = 0;
        // Builds the expected code as the reader packs it: 0x82, then 0x82 << 8 | 0x60 = 0x8260.
        for (unsigned char b : parts[i]) code = code << 8 | b;
        ASSERT_EQ(got[i].code, code) << round << " char " << i;
        ASSERT_EQ(got[i].length, int32_t(parts[i].size()));
      }
    }
  }
}

}  // namespace
