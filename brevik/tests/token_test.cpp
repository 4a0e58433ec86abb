// Text tokenising, quoting and four-character codes.
#include <brevik/dstring.h>
#include <brevik/token.h>
#include <float.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "faultinject.h"

namespace {

// Each test gets a fresh DString and an uncleared 256-byte buffer, pulls from a literal and
// compares the returned pointer with an offset into that literal. This checks how much text was
// consumed as well as what was read.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCkptBlock();
    DStringInit(&ds);
  }
  void TearDown() override { DStringFree(&ds); }
  DString ds;
  char buf[256];
};

// Every pull function passes a null text through as null, so calls can be chained and the result
// tested once at the end.
TEST_F(TokenTest, NullTextGivesNullEverywhere) {
  int32_t i = 0;
  double d = 0;
  EXPECT_EQ(PullWhite(nullptr), nullptr);
  EXPECT_EQ(PullNonWhite(nullptr), nullptr);
  EXPECT_EQ(PullPast(nullptr, "a"), nullptr);
  EXPECT_EQ(PullWord(nullptr, buf), nullptr);
  EXPECT_EQ(PullWordDS(nullptr, &ds), nullptr);
  EXPECT_EQ(PullDown(nullptr, "=", buf), nullptr);
  EXPECT_EQ(PullDownDS(nullptr, "=", &ds), nullptr);
  EXPECT_EQ(PullInteger(nullptr, &i), nullptr);
  EXPECT_EQ(PullHexInt(nullptr, &i), nullptr);
  EXPECT_EQ(PullDouble(nullptr, &d), nullptr);
  EXPECT_EQ(PullUDouble(nullptr, &d), nullptr);
  EXPECT_EQ(PullQuoteWord(nullptr, buf), nullptr);
  EXPECT_EQ(PullQuoteWordDS(nullptr, &ds), nullptr);
}

TEST_F(TokenTest, WhiteSpaceWordsAndRuns) {
  const char *t = "  \tx";
  EXPECT_EQ(PullWhite(t), t + 3);
  t = "ab c";
  EXPECT_EQ(PullNonWhite(t), t + 2);
  t = "aabac";
  // The second argument is a set of characters, not a prefix: a, a, b and a all belong to it, and
  // c at offset 4 stops the run. An empty set matches nothing, so the position stays.
  EXPECT_EQ(PullPast(t, "ab"), t + 4);
  EXPECT_EQ(PullPast(t, ""), t);

  t = "alpha   beta";
  // The white space behind the word is consumed too: 5 letters and 3 spaces give offset 8, the
  // start of the next word.
  EXPECT_EQ(PullWord(t, buf), t + 8);
  EXPECT_STREQ(buf, "alpha");
  EXPECT_EQ(PullWordDS(t + 8, &ds), t + 12);
  EXPECT_STREQ(DStringString(&ds), "beta");
  EXPECT_EQ(PullWord(t, nullptr), t + 8) << "a null buffer only moves the position";

  t = "key = value";
  // Unlike PullWord, PullDown stops on the delimiter and leaves it unread, so the caller still
  // sees which one ended the token.
  EXPECT_EQ(PullDown(t, " =", buf), t + 3);
  EXPECT_STREQ(buf, "key");
  EXPECT_EQ(*PullWhite(t + 3), '=');
  // With only = as delimiter the space before it is part of the token.
  EXPECT_EQ(PullDownDS(t, "=", &ds), t + 4);
  EXPECT_STREQ(DStringString(&ds), "key ");
  // When no delimiter occurs, the token runs to the end of the text and the result points at the
  // terminating zero, not null.
  EXPECT_EQ(PullDown(t, "#", nullptr), t + strlen(t));
}

TEST_F(TokenTest, SizedFormsNeverWritePastTheBuffer) {
  // Six bytes hold five characters and the terminator, so "fiver" is the longest word that fits.
  char small[6];
  const char *t = "fiver x";
  EXPECT_EQ(PullWordSized(t, small, sizeof small), t + 6);
  EXPECT_STREQ(small, "fiver");
  t = "sixsix x";
  // Overflow is reported by the null result alone; the buffer still holds the first five
  // characters, so its content does not tell a cut token from a whole one.
  EXPECT_EQ(PullWordSized(t, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "sixsi") << "the cut token is terminated inside the buffer";
  t = "toolong=1";
  EXPECT_EQ(PullDownSized(t, "=", small, sizeof small), nullptr);
  EXPECT_STREQ(small, "toolo");
  EXPECT_EQ(PullDownSized(t, "=", buf, sizeof buf), t + 7);
  t = "\"a b c d e\" rest";
  EXPECT_EQ(PullQuoteWordSized(t, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "a b c");
  // The same text fits the large buffer. The closing quote is at offset 10 and the space behind it
  // is skipped, which gives 12.
  EXPECT_EQ(PullQuoteWordSized(t, buf, sizeof buf), t + 12);
  EXPECT_STREQ(buf, "a b c d e");
  // With size 0 there is no room even for the terminator, so a one-letter word fails as well.
  EXPECT_EQ(PullWordSized("x", small, 0), nullptr);

  // Two quotes and three characters make five, which with the terminator fill the buffer exactly.
  // One more letter needs seven bytes and gives the error, with a terminated, cut string left
  // behind.
  EXPECT_EQ(QuoteWordSized(small, sizeof small, "a b", 0), 0);
  EXPECT_STREQ(small, "\"a b\"");
  EXPECT_EQ(QuoteWordSized(small, sizeof small, "a bc", 0), KXe_SHORTBUFFER);
  EXPECT_EQ(strlen(small), 5u);
}

TEST_F(TokenTest, Integers) {
  int32_t v = 99;
  const char *t = " -42x";
  EXPECT_EQ(PullInteger(t, &v), t + 4);
  EXPECT_EQ(v, -42);
  // The value is set to 99 so that the check after the two failing calls proves they left it
  // alone.
  v = 99;
  EXPECT_EQ(PullInteger("-x", &v), nullptr);
  EXPECT_EQ(PullInteger("+5", &v), nullptr) << "a plus sign is not taken";
  EXPECT_EQ(v, 99);
  t = "99999999999 next";
  // All 11 digits are consumed although the value saturated long before, so the caller continues
  // behind the number and not inside it.
  EXPECT_EQ(PullInteger(t, &v), t + 11);
  EXPECT_EQ(v, 2147483647);
  // A wrap that lands above the previous value still saturates.
  EXPECT_NE(PullInteger("10000000000", &v), nullptr);
  // In 32 bits 10000000000 wraps to 1410065408, which is larger than the 1000000000 before the
  // last digit. An overflow check that only looks for a shrinking value would miss it.
  EXPECT_EQ(v, 2147483647);
  EXPECT_NE(PullInteger("-2147483647", &v), nullptr);
  EXPECT_EQ(v, -2147483647);

  // Against strtoll clamped to 32 bits: the least int32_t reads as itself,
  // and values past either end saturate at that end.
  for (const char *text : {"-2147483648", "-2147483649", "-99999999999", "2147483648", "2147483647",
                           "-0", "007", "-000000000000002147483648", "4294967295"}) {
    char *end;
    // These texts all fit 64 bits, so strtoll gives the true value and the clamp below it gives
    // the expected one. The long run of leading zeros must not count towards overflow.
    long long ref = strtoll(text, &end, 10);
    ref = ref < INT32_MIN ? INT32_MIN : ref > INT32_MAX ? INT32_MAX : ref;
    v = 99;
    EXPECT_EQ(PullInteger(text, &v), end) << text;
    EXPECT_EQ(v, ref) << text;
  }

  t = "1aF";
  // Both letter cases are digits: 1 * 256 + 10 * 16 + 15 = 431.
  EXPECT_EQ(PullHexInt(t, &v), t + 3);
  EXPECT_EQ(v, 431);
  t = "0x10";
  // A 0x prefix is not understood: the zero is read as the whole number and the x stops it.
  EXPECT_EQ(PullHexInt(t, &v), t + 1);
  EXPECT_EQ(v, 0);
  // Eight digits fill all 32 bits, and the pattern of ones reads as -1 in a signed integer.
  EXPECT_NE(PullHexInt("FFFFFFFF", &v), nullptr);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(PullHexInt("g", &v), nullptr);

  std::mt19937 rng(1);
  for (int i = 0; i < 5000; i++) {
    // The first round forces the least value, which a random draw would hardly give. The fixed
    // seed makes a failure repeatable.
    int32_t want = i == 0 ? INT32_MIN : static_cast<int32_t>(rng());
    snprintf(buf, sizeof buf, "\t %d;", want);
    char *end;
    long ref = strtol(buf, &end, 10);
    ASSERT_EQ(PullInteger(buf, &v), end);
    ASSERT_EQ(v, ref);
  }
}

// The same double to the bit (so -0 differs from 0).
bool SameDouble(double a, double b) {
  // Comparing with == would take -0.0 for 0.0 and would call a NaN different from itself.
  return memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(TokenTest, Doubles) {
  double d = 0;
  const char *t = "-1.5e2";
  EXPECT_EQ(PullDouble(t, &d), t + 6);
  EXPECT_EQ(d, -150.0);
  EXPECT_NE(PullDouble("3,25", &d), nullptr);
  EXPECT_EQ(d, 3.25);
  t = "2e";
  // An exponent letter without digits behind it is not part of the number, so reading stops in
  // front of it. The same holds when a sign follows the letter.
  EXPECT_EQ(PullDouble(t, &d), t + 1);
  EXPECT_EQ(d, 2.0);
  t = "7E+x";
  EXPECT_EQ(PullDouble(t, &d), t + 1);
  t = ".";
  // A lone point counts as zero and is consumed, where strtod would refuse it.
  EXPECT_EQ(PullDouble(t, &d), t + 1);
  EXPECT_EQ(d, 0.0);
  // White space between the sign and the digits is accepted, which strtod does not do either; such
  // texts are therefore kept out of the comparisons with the C library.
  EXPECT_NE(PullDouble(" + \t.5", &d), nullptr);
  EXPECT_EQ(d, 0.5);
  // The words the number writers give for infinity and not-a-number read back.
  t = "-Infinity,";
  EXPECT_EQ(PullDouble(t, &d), t + 9);
  EXPECT_EQ(d, -HUGE_VAL);
  t = "inf ";
  EXPECT_EQ(PullDouble(t, &d), t + 3);
  EXPECT_EQ(d, HUGE_VAL);
  EXPECT_NE(PullUDouble("NaN", &d), nullptr);
  EXPECT_TRUE(std::isnan(d));
  // Seven is a marker: an unfinished word, a bare sign and a letter all fail and must leave it in
  // place.
  d = 7;
  EXPECT_EQ(PullDouble("in", &d), nullptr);
  EXPECT_EQ(PullDouble("-", &d), nullptr);
  EXPECT_EQ(PullDouble("x", &d), nullptr);
  EXPECT_EQ(d, 7.0);
  // Integer parts past 32 bits read as they stand.
  EXPECT_NE(PullDouble("4294967296", &d), nullptr);
  EXPECT_EQ(d, 4294967296.0);
  EXPECT_NE(PullUDouble(" 12.5e-1", &d), nullptr);
  EXPECT_EQ(d, 1.25);
  EXPECT_EQ(PullUDouble("-1", &d), nullptr);

  // Against strtod, on numbers written in several forms.
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> exp(-30, 30);
  const char *forms[] = {"%.6f", "%.17g", "%.3e", "%.15g", "%.0f"};
  for (int i = 0; i < 5000; i++) {
    // The exponent runs from -90 to 90, so even the form without decimals stays below 30
    // characters. Small negative values print as -0.000000, which is why the bits are compared.
    double x = std::ldexp(mant(rng), exp(rng) * 3);
    snprintf(buf, sizeof buf, forms[i % 5], x);
    char *end;
    double ref = strtod(buf, &end);
    ASSERT_EQ(PullDouble(buf, &d), end) << buf;
    ASSERT_TRUE(SameDouble(d, ref)) << buf;
  }
}

// The C library's reading under the "C" locale: the oracle of the tests below.
double CStrtod(const char *text, char **end) {
  // The locale is made once and kept for the life of the process. Passing it explicitly makes the
  // point the decimal sign whatever locale is set.
  static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  return strtod_l(text, end, c);
}

// PullDouble reads numbers as the C library does, correctly rounded, where
// a scaled 64-bit mantissa would not be: 17 and more digits, powers of ten
// beyond 10^22, subnormals, halfway cases, overflow and underflow.
TEST_F(TokenTest, DoublesAreCorrectlyRounded) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes down to the even
  // 9007199254740992; the same number with a 1 far behind the point goes up to 9007199254740994.
  // The exponents with ten and more digits test that the exponent counter itself does not
  // overflow.
  std::vector<std::string> texts = {
      "0.1", "0.30000000000000004", "9007199254740993", "9007199254740993.000000000000000000001",
      "9007199254740995", "123456789012345678901234567890", "1.2345678901234567e-250", "1e23",
      "8.98846567431158e307", "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
      "2.2250738585072011e-308", "2.2250738585072012e-308", "4.9406564584124654e-324",
      "2.4703282292062328e-324", "2.4703282292062327e-324", "5e-324", "1e-400", "1e400", "1e2147483647",
      "1e99999999999", "1e-99999999999", "0e999", "0.000000000000000000000000000001e30", "7.038531e-26",
      "-0", "-0.0e5", "-1.5e-3x", "1E+5;", "00000000000000000000000000000000000001", "3.14159265358979323846",
      "4.35679178e+18", "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203124"};
  texts.push_back(std::string(1000, '9'));
  texts.push_back("0." + std::string(1000, '0') + "1");
  texts.push_back("0." + std::string(1000, '3'));
  // The integer part alone, about 1.1e399, is beyond the range of a double, but the exponent
  // brings the value back to about 1.1e-101. Overflow may not be decided before the exponent is
  // read.
  texts.push_back(std::string(400, '1') + "." + std::string(400, '1') + "e-500");
  // Points halfway between two neighbouring doubles, written out exactly
  // (long double holds them), go to the even one; a non-zero digit far
  // past the last one that counts tips them up.
  std::mt19937_64 rng(31);
  std::vector<double> below = {5e-324, 1.0, DBL_MIN, 1e300, 0.1, 2.2250738585072009e-308};
  while (below.size() < 40) {
    // The shift clears the sign bit, so these values are not negative and nextafter towards
    // infinity moves away from zero.
    uint64_t bits = rng() >> 1;
    double x;
    memcpy(&x, &bits, sizeof x);
    // DBL_MAX is left out because its upper neighbour is infinity and there is no midpoint between
    // them.
    if (std::isfinite(x) && x < DBL_MAX)
      below.push_back(x);
  }
  for (double x : below) {
    long double half = ((long double)x + (long double)std::nextafter(x, HUGE_VAL)) / 2;
    // One digit, the point, 1100 decimals and an exponent of up to five characters come to 1107,
    // plus the terminator.
    char exact[1300];
    snprintf(exact, sizeof exact, "%.1100Le", half);
    std::string text = exact;
    texts.push_back(text);
    // insert changes text in place, so the exact midpoint has to be stored before this. The added
    // 1 becomes decimal 1101 and lifts the value just above the midpoint.
    texts.push_back(text.insert(text.find('e'), "1"));
  }
  for (const std::string &text : texts) {
    char *end;
    double ref = CStrtod(text.c_str(), &end);
    double d = 42;
    ASSERT_EQ(PullDouble(text.c_str(), &d), end) << text;
    EXPECT_TRUE(SameDouble(d, ref)) << text << ": " << d << " for " << ref;
  }
  // A decimal comma reads as the point.
  for (const char *text : {"3,25", ",5e1", "1,7976931348623159e308", "0,1"}) {
    std::string point = text;
    // The C library does not take a comma in the "C" locale, so the expected value comes from a
    // copy with a point.
    point[point.find(',')] = '.';
    double d = 0;
    EXPECT_NE(PullDouble(text, &d), nullptr);
    EXPECT_TRUE(SameDouble(d, CStrtod(point.c_str(), nullptr))) << text;
  }
  // Random doubles in the forms writers use.
  const char *forms[] = {"%.17g", "%.16e", "%.25g", "%g", "%.40e"};
  for (int i = 0; i < 20000; i++) {
    uint64_t bits = rng();
    double x;
    memcpy(&x, &bits, sizeof x);
    // Random bits have an exponent of all ones once in 2048 draws; those are infinities and NaNs
    // and are skipped.
    if (!std::isfinite(x))
      continue;
    snprintf(buf, sizeof buf, forms[i % 5], x);
    char *end;
    double ref = CStrtod(buf, &end);
    double d;
    ASSERT_EQ(PullDouble(buf, &d), end) << buf;
    ASSERT_TRUE(SameDouble(d, ref)) << buf;
  }
}

TEST_F(TokenTest, QuotedWords) {
  const char *t = "\"a b\" c";
  EXPECT_EQ(PullQuoteWord(t, buf), t + 6);
  EXPECT_STREQ(buf, "a b");
  t = "  plain\tnext";
  EXPECT_EQ(PullQuoteWord(t, buf), t + 8);
  EXPECT_STREQ(buf, "plain");
  t = "\"unclosed";
  // A missing closing quote gives null, but the text read so far is in the buffer.
  EXPECT_EQ(PullQuoteWord(t, buf), nullptr);
  EXPECT_STREQ(buf, "unclosed");
  t = "";
  // An empty text is not a failure: the result is the text itself, not null, with an empty word.
  EXPECT_EQ(PullQuoteWord(t, buf), t);
  EXPECT_STREQ(buf, "");
  EXPECT_NE(PullQuoteWord(R"("x\y\\z\"q")", buf), nullptr);
  EXPECT_STREQ(buf, R"(x\y\z"q)");

  QuoteWord(buf, "a b", 0);
  EXPECT_STREQ(buf, "\"a b\"");
  // An empty word has to be quoted even when quoting is not forced, or it would vanish from the
  // line.
  QuoteWord(buf, "", 0);
  EXPECT_STREQ(buf, "\"\"");
  QuoteWord(buf, "plain", 0);
  EXPECT_STREQ(buf, "plain");
  QuoteWord(buf, "plain", 1);
  EXPECT_STREQ(buf, "\"plain\"");
  QuoteWordDS(&ds, "\"lead", 0);
  EXPECT_STREQ(DStringString(&ds), R"("\"lead")");

  // A folder path ending in a backslash reads back.
  QuoteWord(buf, R"(C:\My Dir\)", 0);
  // Backslashes inside the path stay single, but the last one is doubled. Otherwise it would
  // escape the closing quote and the word would read as unclosed.
  EXPECT_STREQ(buf, R"("C:\My Dir\\")");
  char back[64];
  EXPECT_NE(PullQuoteWord(buf, back), nullptr);
  EXPECT_STREQ(back, R"(C:\My Dir\)");
}

TEST_F(TokenTest, QuotingRoundTripsRandomWords) {
  std::mt19937 rng(9);
  // The letters are few and mostly special, so runs such as a backslash before a quote or at the
  // end of the word come up often. The sizeof below is reduced by one to leave out the terminator.
  const char alphabet[] = "ab \t\"\\x";
  char word[40], quoted[100], back[40];
  for (int i = 0; i < 20000; i++) {
    int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; k++)
      word[k] = alphabet[rng() % (sizeof alphabet - 1)];
    word[n] = 0;
    int always = static_cast<int>(rng() % 2);
    QuoteWord(quoted, word, always);
    // The worst case escapes every character and adds two quotes, so a caller can size its buffer
    // as twice the length plus two, plus the terminator.
    ASSERT_LE(strlen(quoted), 2 * strlen(word) + 2);
    // Text behind the quoted word shows that reading stops at its real end and skips the space
    // after it.
    std::string line = std::string(quoted) + "  next";
    const char *after = PullQuoteWord(line.c_str(), back);
    ASSERT_NE(after, nullptr) << "[" << word << "] -> [" << quoted << "]";
    ASSERT_STREQ(back, word) << quoted;
    ASSERT_STREQ(after, "next") << quoted;

    QuoteWordDS(&ds, word, always);
    ASSERT_STREQ(DStringString(&ds), quoted);
    DString got;
    DStringInit(&got);
    ASSERT_NE(PullQuoteWordDS(DStringString(&ds), &got), nullptr);
    ASSERT_STREQ(DStringString(&got), word);
    DStringFree(&got);
  }
}

TEST_F(TokenTest, PullBackSplitsOffTheLastToken) {
  DString last;
  DStringInit(&last);
  DStringSet(&ds, "a/b/c");
  PullBackDS(&ds, "/", &last);
  EXPECT_STREQ(DStringString(&last), "c");
  // The delimiter stays with the front part, so a second call finds nothing behind it and gives an
  // empty token.
  EXPECT_STREQ(DStringString(&ds), "a/b/");
  PullBackDS(&ds, "/", &last);
  EXPECT_STREQ(DStringString(&last), "");
  EXPECT_STREQ(DStringString(&ds), "a/b/") << "ends with a delimiter: unchanged";
  DStringSet(&ds, "abc");
  PullBackDS(&ds, "/", &last);
  // Without a delimiter the whole string is the last token and the source ends up empty.
  EXPECT_STREQ(DStringString(&last), "abc");
  EXPECT_STREQ(DStringString(&ds), "");
  DStringFree(&last);
}

TEST(FourCharacterCodes, PackAndUnpack) {
  // The first character goes into the highest byte, and short text is filled with spaces: 61 62 20
  // 20. Longer text is cut after four characters.
  EXPECT_EQ(StringID4("ab"), 0x61622020u);
  EXPECT_EQ(StringID4("MESHES"), 0x4D455348u);
  EXPECT_EQ(StringID4(""), 0x20202020u);
  EXPECT_STREQ(ID4String(0x4D455348u), "MESH");
  EXPECT_EQ(StringID4(ID4String(0x74657374u)), 0x74657374u);
}

}  // namespace
