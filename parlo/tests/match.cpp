// Plain and pattern matching.
#include <parlo/compare.h>
#include <parlo/lang.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// One call and its expected answer. In these tables flag 1 ignores case, 2 selects patterns, 4
// finds the pattern anywhere in the text and 8 compares only the first count characters. They add
// up: 9 is a counted match that ignores case, 10 a counted pattern.
struct Case {
  const char *text, *pattern;
  int32_t flags, count, want;
};

// Takes the matcher as a parameter so that ParloMatch and ParloMatchInternal run from the same
// kind of table. The checks are not fatal, so one failing row does not hide the rows after it.
void RunCases(const Case *cases, size_t n,
              int32_t (*match)(const char *, const char *, int32_t, int32_t)) {
  for (size_t i = 0; i < n; i++) {
    const Case &c = cases[i];
    EXPECT_EQ(match(c.text, c.pattern, c.flags, c.count), c.want)
        << "text '" << (c.text ? c.text : "(null)") << "' pattern '"
        << (c.pattern ? c.pattern : "(null)") << "' flags " << c.flags
        << " count " << c.count;
  }
}

TEST(ParloMatch, PlainMode) {
  ParloSetLanguage("en");
  // The find in "aaab" fails as follows: "aa" matches, the third a is not b, and the search goes
  // on from that third a, where only "ab" is left. In "xaab" the x fails at once and "aab" then
  // matches in full. A null text or pattern acts as an empty one, and a negative count acts as 0.
  const Case cases[] = {
      {"pixels", "pixels", 8, 6, 1},
      {"pixelsize", "pixels", 8, 6, 1},
      {"pix", "pixels", 8, 6, 0},
      {"pixels", "PIXELS", 8, 6, 0},
      {"pixels", "PIXELS", 9, 6, 1},
      {"abc", "abc", 0, 0, 1},
      {"abc", "abcd", 0, 0, 0},
      {"abcd", "abc", 0, 0, 0},
      {"abc", "ABC", 1, 0, 1},
      {"\xE9t\xE9", "\xC9T\xC9", 1, 0, 1},  // é through the Latin rules
      {"anything", "xyz", 8, 0, 1},         // count 0: nothing to compare
      {"ab", "xy", 8, -2, 1},
      {"hello", "ell", 4, 0, 1},
      {"hello", "", 4, 0, 1},
      {"", "", 4, 0, 1},
      {"", "a", 4, 0, 0},
      {"hello", "elo", 4, 0, 0},
      {"hello", "LO", 5, 0, 1},
      {"aaab", "aab", 4, 0, 0},  // resumes at the failing character
      {"xaab", "aab", 4, 0, 1},
      {"abab", "ab", 4, 0, 1},
      {"ab", "b", 4, 0, 1},
      {nullptr, "", 0, 0, 1},
      {nullptr, "a", 0, 0, 0},
      {"a", nullptr, 4, 0, 1},
  };
  RunCases(cases, std::size(cases), ParloMatch);
}

TEST(ParloMatch, PlainModeReadsCharactersOfTheSet) {
  ParloSetLanguage("ja");
  // The count is in characters: in the second row both sides begin with the byte 0x82, but the
  // first characters are 0x8260 and 0x82, so they differ.
  const Case cases[] = {
      {"\x82\x60\x82\x61", "\x82\x81\x82\x82", 1, 0, 1},  // ＡＢ = ａｂ
      {"\x82\x60x", "\x82", 8, 1, 0},   // a lead byte is not the character
      {"x\x82\x60y", "\x82\x60", 4, 0, 1},
  };
  RunCases(cases, std::size(cases), ParloMatch);
  // The language is shared by the whole process, so the Western set is put back for later tests.
  ParloSetLanguage("en");
}

TEST(ParloMatch, PatternMode) {
  ParloSetLanguage("en");
  // Without a count the pattern has to use up the whole text: "#(ab)" takes "ab" from "aba" and
  // fails on the a left over. In the "catfish" row the choice "cat" leaves "fish" for "tfish" and
  // fails, so "ca" is tried next. "~a" still needs a character, hence 0 for the empty text.
  const Case cases[] = {
      {"hello", "h*o", 2, 0, 1},
      {"ho", "h*o", 2, 0, 1},
      {"hello", "h*", 2, 0, 1},
      {"hello", "*l", 2, 0, 0},
      {"hello", "*ll*", 2, 0, 1},
      {"hello", "#?", 2, 0, 1},
      {"", "#?", 2, 0, 1},
      {"", "*", 2, 0, 1},
      {"", "?", 2, 0, 0},
      {"abc", "a?c", 2, 0, 1},
      {"ac", "a?c", 2, 0, 0},
      {"aaab", "#ab", 2, 0, 1},
      {"b", "#ab", 2, 0, 1},
      {"abab", "#(ab)", 2, 0, 1},
      {"aba", "#(ab)", 2, 0, 0},
      {"cat", "(dog|cat|bird)", 2, 0, 1},
      {"cow", "(dog|cat|bird)", 2, 0, 0},
      {"catfish", "(cat|ca)tfish", 2, 0, 1},  // backtracks into the group
      {"x.info", "#?.info", 2, 0, 1},
      {"b", "~a", 2, 0, 1},
      {"a", "~a", 2, 0, 0},
      {"", "~a", 2, 0, 0},
      {"m", "[a-z]", 2, 0, 1},
      {"M", "[a-z]", 2, 0, 0},
      {"M", "[a-z]", 3, 0, 1},
      {"q", "[abq]", 2, 0, 1},
      {"-", "[a-]", 2, 0, 1},
      {"]", "['])]", 2, 0, 1},
      {"*", "'*", 2, 0, 1},
      {"x", "'*", 2, 0, 0},
      {"ABC", "abc", 3, 0, 1},
      {"abcdef", "abc", 10, 3, 1},  // count: the first three characters
      {"abxdef", "abc", 10, 3, 0},
      {"a(b", "a'(b", 2, 0, 1},
      // Malformed patterns answer 0.
      {"a", "a[", 2, 0, 0},
      {"a", "[a", 2, 0, 0},
      {"a", "(a", 2, 0, 0},
      {"a", "(a|b", 2, 0, 0},
      {"a", "a'", 2, 0, 0},
      {"a", "#", 2, 0, 0},
      // A stray ')' or '|' outside a group is a plain character.
      {"a)", "a)", 2, 0, 1},
      {"a|", "a|", 2, 0, 1},
  };
  RunCases(cases, std::size(cases), ParloMatch);
}

TEST(ParloMatch, PatternModeOnLongTexts) {
  ParloSetLanguage("en");
  std::string text(100000, 'a');
  EXPECT_EQ(ParloMatch(text.c_str(), "#a", 2, 0), 1);
  EXPECT_EQ(ParloMatch(text.c_str(), "#[a-c]", 2, 0), 1);
  EXPECT_EQ(ParloMatch(text.c_str(), "*a", 2, 0), 1);
  // With no b in the text, no number of repeats can succeed, so the matcher has to give up on all
  // of them.
  EXPECT_EQ(ParloMatch(text.c_str(), "#ab", 2, 0), 0);
  // A group repeated once per character nests too deep: no match, and no
  // exhausted stack.
  EXPECT_EQ(ParloMatch(text.c_str(), "#(a)", 2, 0), 0);
  // The same pattern matches a short text, so the 0 above comes from the depth and not from the
  // pattern.
  EXPECT_EQ(ParloMatch("aaaa", "#(a)", 2, 0), 1);
}

TEST(ParloMatch, InternalIsSingleByteLatin) {
  ParloSetLanguage("ja");  // the current set does not matter
  // The third row is the one that ParloMatch would answer with 1 under "ja", as two cases of one
  // letter; here 0x81 and 0x60 are compared as bytes of their own. In pattern mode a text that
  // ends early still matches, but a pattern that ends early does not.
  const Case cases[] = {
      {"\x82\x81", "\x82\x81", 0, 0, 1},
      {"\xE9", "\xC9", 1, 0, 1},      // Latin rules on every byte
      {"\x82\x81", "\x82\x60", 1, 0, 0},
      {"pixelsize", "PIXELS", 9, 6, 1},
      {"hello", "ell", 4, 0, 0},      // no find-anywhere
      {"hello", "h*o", 2, 0, 1},
      {"he", "hello", 2, 0, 1},       // text used up before the pattern
      {"hello", "he", 2, 0, 0},
      {"ab", "a(b|c)", 2, 0, 1},
      {"a", "a[", 2, 0, 0},
  };
  RunCases(cases, std::size(cases), ParloMatchInternal);
  ParloSetLanguage("en");
}

}  // namespace
