// Interface language: selection, the user's locale, special texts and the
// numeric locale.
#include <parlo/encoding.h>
#include <parlo/lang.h>

#include <gtest/gtest.h>
#include <locale.h>
#include <stdio.h>

#include <string>

#include "parlo_test.h"

namespace {

using parlo_test::ScopedEnv;

// The state at load, taken before any test selects a language.
struct AtLoad {
  ParloEncodingId encoding = ParloEncoding();
  std::string degree = ParloSpecial(PARLO_SPECIAL_DEGREE);
  std::string trademark = ParloSpecial(PARLO_SPECIAL_TRADEMARK);
  std::string language = ParloLanguage();
  std::string sysLanguage = ParloSysLanguage();
} const g_atLoad;

// Each test starts from the environment it sets itself.
class ParloLang : public ::testing::Test {
 protected:
  ScopedEnv all_{"LC_ALL", nullptr}, messages_{"LC_MESSAGES", nullptr},
      lang_{"LANG", nullptr};
  void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_F(ParloLang, WesternSetIsCurrentAtLoad) {
  EXPECT_EQ(g_atLoad.encoding, PARLO_ENCODING_WESTERN);
  EXPECT_EQ(g_atLoad.degree, "\xB0");
  EXPECT_EQ(g_atLoad.trademark, "\x99");
  EXPECT_EQ(g_atLoad.language, g_atLoad.sysLanguage);  // no code stored
}

TEST_F(ParloLang, CodeFallsBackToLanguageThenWestern) {
  struct {
    const char *code;
    ParloEncodingId encoding;
  } cases[] = {{"ja", 3},    {"ja_JP", 3}, {"ko_KR", 5}, {"zh_CN", 6},
               {"zh_TW", 7}, {"zh_HK", 7}, {"zh_SG", 1}, {"fr_CA", 1},
               {"de", 1},    {"", 1},      {"x", 1},     {"xx", 1},
               {"en_US", 1}, {"zh", 1}};
  for (const auto &c : cases) {
    ParloSetLanguage(c.code);
    EXPECT_EQ(ParloEncoding(), c.encoding) << c.code;
  }
  // The requested code is kept even where another set is in force.
  ParloSetLanguage("fr_CA");
  EXPECT_STREQ(ParloLanguage(), "fr_CA");
  ParloSetLanguage("zh_HK");
  EXPECT_STREQ(ParloLanguage(), "zh_HK");
}

TEST_F(ParloLang, SameSetNameSkipsSelect) {
  ParloSetLanguage("ja");
  EXPECT_STREQ(ParloLanguage(), "ja");
  // Select sets the whole C locale to the user's ("C" here); a second
  // choice of "ja" must leave a locale set in between alone.
  ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  ParloSetLanguage("ja_JP");
  EXPECT_STREQ(ParloLanguage(), "ja");
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C.UTF-8");
  ParloSetLanguage("ko");
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
}

TEST_F(ParloLang, LongCodeIsCutToItsBuffer) {
  std::string code = "fr_CA" + std::string(60, 'x');
  ParloSetLanguage("ja");  // so that the Western set's code is not the stored one
  ParloSetLanguage(code.c_str());
  EXPECT_EQ(ParloEncoding(), PARLO_ENCODING_WESTERN);
  EXPECT_EQ(std::string(ParloLanguage()), code.substr(0, 39));
  // The stored code can be chosen again as it stands.
  ParloSetLanguage(ParloLanguage());
  EXPECT_EQ(std::string(ParloLanguage()), code.substr(0, 39));
}

TEST_F(ParloLang, UserLocaleMapsThroughTheLocaleTable) {
  struct {
    const char *lang, *code;
  } cases[] = {
      {"de_DE.UTF-8", "de"},  {"es_ES", "es"},           {"es_MX", "en_US"},
      {"de_AT", "en_US"},     {"zh_SG.GB2312", "zh_CN"}, {"zh_MO", "zh_HK"},
      {"zh_HK.Big5", "zh_HK"}, {"fr_CA.UTF-8@euro", "fr_CA"},
      {"ja_JP.eucJP", "ja"},  {"en_GB", "en_GB"},        {"C", "en_US"},
      {"C.UTF-8", "en_US"},   {"POSIX", "en_US"},        {"", "en_US"},
      {"de", "en_US"},
  };
  for (const auto &c : cases) {
    ScopedEnv lang("LANG", c.lang);
    EXPECT_STREQ(ParloSysLanguage(), c.code) << c.lang;
  }
  // LC_ALL, then LC_MESSAGES, then LANG.
  ScopedEnv lang("LANG", "ko_KR.UTF-8");
  EXPECT_STREQ(ParloSysLanguage(), "ko");
  ScopedEnv messages("LC_MESSAGES", "ja_JP.UTF-8");
  EXPECT_STREQ(ParloSysLanguage(), "ja");
  ScopedEnv all("LC_ALL", "zh_TW.UTF-8");
  EXPECT_STREQ(ParloSysLanguage(), "zh_TW");
  ParloSetLanguage(nullptr);
  EXPECT_EQ(ParloEncoding(), PARLO_ENCODING_BIG5);
  EXPECT_STREQ(ParloLanguage(), "zh_TW");
}

TEST_F(ParloLang, LocaleIdentifiers) {
  EXPECT_EQ(ParloIDObsolete("zh_HK"), 0x0C04u);  // the first of two rows
  EXPECT_EQ(ParloIDObsolete("zh_CN"), 0x0804u);
  EXPECT_EQ(ParloIDObsolete("fr_MC"), 0x180Cu);
  EXPECT_EQ(ParloIDObsolete("ja"), 0x0411u);
  EXPECT_EQ(ParloIDObsolete("ja_JP"), 0u);
  EXPECT_EQ(ParloIDObsolete("xx"), 0u);
  EXPECT_EQ(ParloIDObsolete(nullptr), 0u);
}

TEST_F(ParloLang, SpecialTexts) {
  struct {
    const char *lang, *degree, *copyright;
  } cases[] = {{"ja", "\xDF", "(c)"},
               {"ko", "\xA1\xC6", "\xA8\xCF"},
               {"zh_CN", "\xA1\xE3", "(c)"},
               {"zh_TW", "\xA2\x58", "(c)"},
               {"zh_HK", "\xA2\x58", "(c)"}};
  for (const auto &c : cases) {
    ParloSetLanguage(c.lang);
    EXPECT_STREQ(ParloSpecial(PARLO_SPECIAL_DEGREE), c.degree) << c.lang;
    EXPECT_STREQ(ParloSpecial(PARLO_SPECIAL_COPYRIGHT), c.copyright);
    EXPECT_STREQ(ParloSpecial(PARLO_SPECIAL_ELLIPSIS), "...");
    EXPECT_STREQ(ParloSpecial(PARLO_SPECIAL_CONFIGS), "Configs");
    EXPECT_STREQ(ParloSpecial(5), "Scripts");
    EXPECT_STREQ(ParloSpecial(6), "Scripts");
    EXPECT_STREQ(ParloSpecial(PARLO_SPECIAL_KITS), "Kits");
    EXPECT_EQ(ParloSpecial(0), nullptr);
    EXPECT_EQ(ParloSpecial(9), nullptr);
    EXPECT_EQ(ParloSpecial(-1), nullptr);
  }
}

TEST_F(ParloLang, WesternSignsTakeTheSystemCodePage) {
  ScopedEnv all("LC_ALL", "C.UTF-8");
  ParloSetLanguage("ja");
  ParloSetLanguage("en");
  EXPECT_STREQ(ParloSpecial(PARLO_SPECIAL_DEGREE), "\xC2\xB0");
  EXPECT_STREQ(ParloSpecial(PARLO_SPECIAL_COPYRIGHT), "\xC2\xA9");
  EXPECT_STREQ(ParloSpecial(PARLO_SPECIAL_TRADEMARK), "\xE2\x84\xA2");
  ParloSetLanguage("ko");  // the multi-byte sets take the trademark only
  EXPECT_STREQ(ParloSpecial(PARLO_SPECIAL_TRADEMARK), "\xE2\x84\xA2");
  EXPECT_STREQ(ParloSpecial(PARLO_SPECIAL_DEGREE), "\xA1\xC6");

  std::string why, latin1 = parlo_test::Latin1Locale(&why);
  ASSERT_FALSE(latin1.empty()) << why;
  ScopedEnv all2("LC_ALL", latin1.c_str());
  ParloSetLanguage("en");
  EXPECT_STREQ(ParloSpecial(PARLO_SPECIAL_DEGREE), "\xB0");
  EXPECT_STREQ(ParloSpecial(PARLO_SPECIAL_COPYRIGHT), "\xA9");
}

std::string Printed(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

TEST_F(ParloLang, NumericLocaleStaysC) {
  std::string why, latin1 = parlo_test::Latin1Locale(&why);
  ASSERT_FALSE(latin1.empty()) << why;
  ScopedEnv all("LC_ALL", latin1.c_str());  // German: decimal comma
  ParloSetLanguage("ja");  // so that choosing "de_DE" runs the "en" Select
  ASSERT_NE(setlocale(LC_ALL, ""), nullptr);
  ASSERT_EQ(Printed(1.5), "1,5");
  EXPECT_STREQ(ParloSetLanguage("de_DE"), "C");
  EXPECT_EQ(Printed(1.5), "1.5");
  EXPECT_STREQ(ParloLanguage(), "de_DE");
  EXPECT_EQ(std::string(setlocale(LC_CTYPE, nullptr)), latin1);  // Select ran
  // Creating the Qt application sets the whole locale again; choosing the
  // language once more brings the point back and keeps the language.  When
  // an earlier case of the process made the application, what its creation
  // does to the locale is done here.
  if (!parlo_test::EnsureGuiApp())
    setlocale(LC_ALL, "");
  EXPECT_EQ(Printed(1.5), "1,5");
  EXPECT_STREQ(ParloSetLanguage(ParloLanguage()), "C");
  EXPECT_EQ(Printed(1.5), "1.5");
  EXPECT_STREQ(ParloLanguage(), "de_DE");
  EXPECT_STREQ(ParloSetLanguage("ja"), "C");
  EXPECT_EQ(Printed(1.5), "1.5");
}

}  // namespace
