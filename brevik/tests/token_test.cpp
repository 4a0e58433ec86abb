// Text tokenising, quoting and four-character codes.
#include <brevik/dstring.h>
#include <brevik/token.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <random>
#include <string>

#include "faultinject.h"

namespace {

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
  EXPECT_EQ(PullPast(t, "ab"), t + 4);
  EXPECT_EQ(PullPast(t, ""), t);

  t = "alpha   beta";
  EXPECT_EQ(PullWord(t, buf), t + 8);
  EXPECT_STREQ(buf, "alpha");
  EXPECT_EQ(PullWordDS(t + 8, &ds), t + 12);
  EXPECT_STREQ(DStringString(&ds), "beta");
  EXPECT_EQ(PullWord(t, nullptr), t + 8) << "a null buffer only moves the position";

  t = "key = value";
  EXPECT_EQ(PullDown(t, " =", buf), t + 3);
  EXPECT_STREQ(buf, "key");
  EXPECT_EQ(*PullWhite(t + 3), '=');
  EXPECT_EQ(PullDownDS(t, "=", &ds), t + 4);
  EXPECT_STREQ(DStringString(&ds), "key ");
  EXPECT_EQ(PullDown(t, "#", nullptr), t + strlen(t));
}

TEST_F(TokenTest, SizedFormsNeverWritePastTheBuffer) {
  char small[6];
  const char *t = "fiver x";
  EXPECT_EQ(PullWordSized(t, small, sizeof small), t + 6);
  EXPECT_STREQ(small, "fiver");
  t = "sixsix x";
  EXPECT_EQ(PullWordSized(t, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "sixsi") << "the cut token is terminated inside the buffer";
  t = "toolong=1";
  EXPECT_EQ(PullDownSized(t, "=", small, sizeof small), nullptr);
  EXPECT_STREQ(small, "toolo");
  EXPECT_EQ(PullDownSized(t, "=", buf, sizeof buf), t + 7);
  t = "\"a b c d e\" rest";
  EXPECT_EQ(PullQuoteWordSized(t, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "a b c");
  EXPECT_EQ(PullQuoteWordSized(t, buf, sizeof buf), t + 12);
  EXPECT_STREQ(buf, "a b c d e");
  EXPECT_EQ(PullWordSized("x", small, 0), nullptr);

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
  v = 99;
  EXPECT_EQ(PullInteger("-x", &v), nullptr);
  EXPECT_EQ(PullInteger("+5", &v), nullptr) << "a plus sign is not taken";
  EXPECT_EQ(v, 99);
  t = "99999999999 next";
  EXPECT_EQ(PullInteger(t, &v), t + 11);
  EXPECT_EQ(v, 2147483647);
  // A wrap that lands above the previous value still saturates.
  EXPECT_NE(PullInteger("10000000000", &v), nullptr);
  EXPECT_EQ(v, 2147483647);
  EXPECT_NE(PullInteger("-2147483647", &v), nullptr);
  EXPECT_EQ(v, -2147483647);

  t = "1aF";
  EXPECT_EQ(PullHexInt(t, &v), t + 3);
  EXPECT_EQ(v, 431);
  t = "0x10";
  EXPECT_EQ(PullHexInt(t, &v), t + 1);
  EXPECT_EQ(v, 0);
  EXPECT_NE(PullHexInt("FFFFFFFF", &v), nullptr);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(PullHexInt("g", &v), nullptr);

  std::mt19937 rng(1);
  for (int i = 0; i < 5000; i++) {
    int32_t want = static_cast<int32_t>(rng());
    if (want == INT32_MIN)
      continue;
    snprintf(buf, sizeof buf, "\t %d;", want);
    char *end;
    long ref = strtol(buf, &end, 10);
    ASSERT_EQ(PullInteger(buf, &v), end);
    ASSERT_EQ(v, ref);
  }
}

// The digits of a number's mantissa, as written.
int Digits(const char *number) {
  int n = 0;
  for (const char *p = number; *p && *p != 'e' && *p != 'E'; p++)
    n += *p >= '0' && *p <= '9';
  return n;
}

TEST_F(TokenTest, Doubles) {
  double d = 0;
  const char *t = "-1.5e2";
  EXPECT_EQ(PullDouble(t, &d), t + 6);
  EXPECT_EQ(d, -150.0);
  EXPECT_NE(PullDouble("3,25", &d), nullptr);
  EXPECT_EQ(d, 3.25);
  t = "2e";
  EXPECT_EQ(PullDouble(t, &d), t + 1);
  EXPECT_EQ(d, 2.0);
  t = "7E+x";
  EXPECT_EQ(PullDouble(t, &d), t + 1);
  t = ".";
  EXPECT_EQ(PullDouble(t, &d), t + 1);
  EXPECT_EQ(d, 0.0);
  EXPECT_NE(PullDouble(" + \t.5", &d), nullptr);
  EXPECT_EQ(d, 0.5);
  d = 7;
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
    double x = std::ldexp(mant(rng), exp(rng) * 3);
    snprintf(buf, sizeof buf, forms[i % 5], x);
    char *end;
    double ref = strtod(buf, &end);
    ASSERT_EQ(PullDouble(buf, &d), end) << buf;
    // Up to 15 digits scaled by at most 10^22 read exactly as the C library
    // reads them; longer ones within a few units in the last place.
    if (Digits(buf) <= 15 && (ref == 0 || (std::fabs(ref) >= 1e-7 && std::fabs(ref) <= 1e19)))
      ASSERT_EQ(d, ref) << buf;
    else
      ASSERT_NEAR(d, ref, std::fabs(ref) * 1e-15) << buf;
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
  EXPECT_EQ(PullQuoteWord(t, buf), nullptr);
  EXPECT_STREQ(buf, "unclosed");
  t = "";
  EXPECT_EQ(PullQuoteWord(t, buf), t);
  EXPECT_STREQ(buf, "");
  EXPECT_NE(PullQuoteWord(R"("x\y\\z\"q")", buf), nullptr);
  EXPECT_STREQ(buf, R"(x\y\z"q)");

  QuoteWord(buf, "a b", 0);
  EXPECT_STREQ(buf, "\"a b\"");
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
  EXPECT_STREQ(buf, R"("C:\My Dir\\")");
  char back[64];
  EXPECT_NE(PullQuoteWord(buf, back), nullptr);
  EXPECT_STREQ(back, R"(C:\My Dir\)");
}

TEST_F(TokenTest, QuotingRoundTripsRandomWords) {
  std::mt19937 rng(9);
  const char alphabet[] = "ab \t\"\\x";
  char word[40], quoted[100], back[40];
  for (int i = 0; i < 20000; i++) {
    int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; k++)
      word[k] = alphabet[rng() % (sizeof alphabet - 1)];
    word[n] = 0;
    int always = static_cast<int>(rng() % 2);
    QuoteWord(quoted, word, always);
    ASSERT_LE(strlen(quoted), 2 * strlen(word) + 2);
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
  EXPECT_STREQ(DStringString(&ds), "a/b/");
  PullBackDS(&ds, "/", &last);
  EXPECT_STREQ(DStringString(&last), "");
  EXPECT_STREQ(DStringString(&ds), "a/b/") << "ends with a delimiter: unchanged";
  DStringSet(&ds, "abc");
  PullBackDS(&ds, "/", &last);
  EXPECT_STREQ(DStringString(&last), "abc");
  EXPECT_STREQ(DStringString(&ds), "");
  DStringFree(&last);
}

TEST(FourCharacterCodes, PackAndUnpack) {
  EXPECT_EQ(StringID4("ab"), 0x61622020u);
  EXPECT_EQ(StringID4("MESHES"), 0x4D455348u);
  EXPECT_EQ(StringID4(""), 0x20202020u);
  EXPECT_STREQ(ID4String(0x4D455348u), "MESH");
  EXPECT_EQ(StringID4(ID4String(0x74657374u)), 0x74657374u);
}

}  // namespace
