// Installed fonts, with fontconfig's fc-list as the oracle.
#include <parlo/fonts.h>
#include <parlo/lang.h>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "parlo_test.h"

namespace {

// (first family, first style) of every font fc-list reports.
std::vector<std::pair<std::string, std::string>> FcList() {
  std::vector<std::pair<std::string, std::string>> out;
  FILE *f = popen("fc-list --format '%{family[0]}\\t%{style[0]}\\n'", "r");
  if (!f) return out;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    size_t tab = s.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    out.emplace_back(s.substr(0, tab), s.substr(tab + 1));
  }
  pclose(f);
  return out;
}

// Qt's font database needs a QGuiApplication: without one the lists stay
// empty instead of aborting.  (Runs before the tests that create it.)
TEST(ParloFontsWithoutApp, ListsStayEmpty) {
  if (QCoreApplication::instance()) GTEST_SKIP() << "an application exists";
  EXPECT_EQ(ParloFontCount(), 0);
  EXPECT_EQ(ParloFontFamilyCount(), 0);
  EXPECT_EQ(ParloFontName(0), nullptr);
  EXPECT_EQ(ParloFontLookupByName("DejaVu Sans", 0), -1);
  ParloFontRecord r;
  EXPECT_EQ(ParloFont(0, &r), 0);
  EXPECT_EQ(ParloFont(-1, &r), 1);  // the interface font needs no list
}

class ParloFonts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { parlo_test::EnsureGuiApp(); }
  void SetUp() override { ParloSetLanguage("en"); }
};

TEST_F(ParloFonts, EveryFontconfigFamilyIsFoundByName) {
  auto fc = FcList();
  ASSERT_FALSE(fc.empty()) << "fc-list reports no fonts";
  ASSERT_GT(ParloFontFamilyCount(), 0);
  for (const auto &[family, style] : fc) {
    int32_t i = ParloFontFamilyLookupByName(family.c_str(), 1);
    ASSERT_GE(i, 0) << family;
    EXPECT_STREQ(ParloFontFamilyName(i), family.c_str());
    // The font list holds "family style" for each of its styles.
    std::string name = family + " " + style;
    int32_t j = ParloFontLookupByName(name.c_str(), 1);
    ASSERT_GE(j, 0) << name;
    EXPECT_STREQ(ParloFontName(j), name.c_str());
    // Cache names frame the name and are found again by themselves.
    const char *cache = ParloFontCacheName(j);
    std::string prefix = "@T:" + name + ":";
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(std::string(cache).compare(0, prefix.size(), prefix), 0) << cache;
    EXPECT_EQ(ParloFontLookupByCacheName(cache, 1), j);
    EXPECT_EQ(ParloFontFamilyLookupByCacheName(ParloFontFamilyCacheName(i), 1),
              i);
  }
}

TEST_F(ParloFonts, StylesOfAFamilyStandTogether) {
  int32_t count = ParloFontCount(), families = ParloFontFamilyCount();
  ASSERT_GT(count, 0);
  EXPECT_EQ(ParloFontCount(), count);  // built once
  EXPECT_EQ(ParloFontName(-1), nullptr);
  EXPECT_EQ(ParloFontName(count), nullptr);
  EXPECT_EQ(ParloFontCacheName(count), nullptr);
  EXPECT_EQ(ParloFontFamilyName(families), nullptr);
  EXPECT_EQ(ParloFontFamilyCacheName(-5), nullptr);
  // fc-list's styles of each family: one font-list entry each, one after
  // the other; one family-list entry for the family.
  std::map<std::string, std::set<std::string>> styles;
  for (const auto &[family, style] : FcList()) styles[family].insert(style);
  ASSERT_FALSE(styles.empty());
  for (const auto &[family, names] : styles) {
    std::set<int32_t> at;
    for (const std::string &style : names)
      at.insert(ParloFontLookupByName((family + " " + style).c_str(), 1));
    ASSERT_EQ(at.size(), names.size()) << family;
    EXPECT_GE(*at.begin(), 0) << family;
    EXPECT_EQ(*at.rbegin() - *at.begin(), int32_t(names.size()) - 1) << family;
    int32_t n = 0;
    for (int32_t f = 0; f < families; f++) n += family == ParloFontFamilyName(f);
    EXPECT_EQ(n, 1) << family;
  }
}

TEST_F(ParloFonts, LookupPrefersEqualThenCaseFreePrefix) {
  int32_t count = ParloFontCount();
  ASSERT_GT(count, 0);
  std::string name = ParloFontName(count - 1);
  EXPECT_EQ(ParloFontLookupByName(name.c_str(), 1), count - 1);
  // A case-changed prefix: found only when not exact, as the first entry
  // that begins with it.
  std::string prefix = name.substr(0, name.size() - 1);
  for (char &ch : prefix) ch = char(toupper(static_cast<unsigned char>(ch)));
  int32_t first = -1;
  for (int32_t i = 0; i < count && first < 0; i++)
    if (strncasecmp(ParloFontName(i), prefix.c_str(), prefix.size()) == 0)
      first = i;
  ASSERT_GE(first, 0);
  EXPECT_EQ(ParloFontLookupByName(prefix.c_str(), 0), first);
  EXPECT_EQ(ParloFontLookupByName(prefix.c_str(), 1), -1);
  EXPECT_EQ(ParloFontLookupByName("No Such Font Family", 0), -1);
  EXPECT_EQ(ParloFontFamilyLookupByName("No Such Font Family", 1), -1);
}

TEST_F(ParloFonts, RecordsOfTheSets) {
  ParloFontRecord r;
  memset(&r, 0x55, sizeof r);
  ASSERT_EQ(ParloFont(-1, &r), 1);
  EXPECT_STREQ(r.name, "Tahoma");
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(r.size, 8);
  EXPECT_EQ(ParloFont(-2, &r), 1);
  EXPECT_STREQ(r.name, "Courier New");
  EXPECT_EQ(r.size, 8);
  ASSERT_EQ(ParloFont(0, &r), 1);
  EXPECT_EQ(strncmp(r.name, ParloFontName(0), 31), 0);
  EXPECT_EQ(r.size, 8);
  EXPECT_EQ(ParloFont(ParloFontCount(), &r), 0);
  EXPECT_EQ(ParloFont(-3, &r), 0);
  EXPECT_EQ(ParloFontFamily(-1, &r), 0);
  EXPECT_EQ(ParloFontFamily(-2, &r), 0);
  ASSERT_EQ(ParloFontFamily(0, &r), 1);
  EXPECT_EQ(strncmp(r.name, ParloFontFamilyName(0), 31), 0);
  EXPECT_EQ(r.size, 8);
  EXPECT_EQ(ParloFont(-1, nullptr), 0);
  // Names longer than the record are cut, never overrun it.
  for (int32_t i = 0; i < ParloFontCount(); i++) {
    ASSERT_EQ(ParloFont(i, &r), 1);
    EXPECT_LT(strlen(r.name), sizeof r.name);
  }
  ParloSetLanguage("ja");
  ASSERT_EQ(ParloFont(-1, &r), 1);
  EXPECT_EQ(r.size, 9);
  ParloSetLanguage("ko");
  ASSERT_EQ(ParloFont(-1, &r), 1);
  EXPECT_EQ(r.size, 8);
}

TEST_F(ParloFonts, ShutdownFreesAndTheNextUseBuildsAgain) {
  EXPECT_EQ(ParloStartup(), 1);
  EXPECT_EQ(ParloStartup(), 1);
  int32_t count = ParloFontCount();
  ASSERT_GT(count, 0);
  std::string first = ParloFontName(0);
  ParloShutdown();  // still one start
  EXPECT_EQ(ParloFontCount(), count);
  ParloShutdown();  // the last: lists freed
  EXPECT_EQ(ParloFontCount(), count);  // built again
  EXPECT_EQ(first, ParloFontName(0));
  ParloShutdown();  // unmatched: ignored
  EXPECT_EQ(ParloFontCount(), count);
}

}  // namespace
