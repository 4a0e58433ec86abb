// Text hints: encoding and decoding through choice, flag and limit tables
// with their status codes, the limit, choice and format queries, null and
// empty tables, names far longer than any buffer, and copies of tables
// under allocation failure.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>

#include <brevik/dstring.h>
#include <brevik/texthint.h>
#include <brevik/vmath.h>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

// The rolling buffer of TextHintEncode belongs to the math unit.
::testing::Environment *const gEnv = AddStartedEnvironment(VMathStartup, VMathShutdown, true);

// The row with a null name ends the table, and its value is the default: decoding a null or
// unknown name gives 1. Of two names for one value the first is used for encoding, so 1 becomes
// "metric".
const TextHint kUnits[] = {{1, "metric"}, {1, "Metric"}, {2, "english"}, {1, nullptr}};
// A plus sign marks a flag letter with its bit, and "&max" is a limit instead of a name. Value 5
// is 1 + 4 and encodes as "+ac".
const TextHint kFlags[] = {{1, "+a"}, {2, "+b"}, {4, "+c"}, {8, "&max"}, {0, nullptr}};
const TextHint kLimits[] = {{0, "&min"}, {10, "&MAX"}, {3, nullptr}};
// No rows before the end, yet a default of 6.
const TextHint kNothing[] = {{6, nullptr}};

struct Encoded {
  std::string text;
  int32_t status;
};

// The string starts with old text to show that encoding replaces the contents and does not append.
// The text is copied out before the string is freed.
Encoded Encode(int32_t value, const TextHint *table) {
  DString ds;
  DStringInit(&ds);
  DStringSet(&ds, "old text");
  Encoded e;
  e.status = TextHintEncodeDS(value, table, &ds);
  e.text = DStringString(&ds);
  DStringFree(&ds);
  return e;
}

struct Decoded {
  int32_t value;
  int32_t status;
};

// Runs the same input through all three decoding calls and requires them to agree. The preset -77
// shows whether TextHintDecodeResult wrote its output.
Decoded Decode(const char *text, const TextHint *table) {
  Decoded d;
  d.value = TextHintDecode2(text, table, &d.status);
  int32_t out = -77;
  EXPECT_EQ(TextHintDecodeResult(text, table, &out), d.status);
  EXPECT_EQ(out, d.value);
  EXPECT_EQ(TextHintDecode(text, table), d.value);
  return d;
}

// Limits are applied before the text is made: with kFlags, 12 is cut to the maximum 8, no flag
// letter stands for 8, and the result is the number "8". Likewise 15 becomes "10" and -4 becomes
// "0" with kLimits. A number outside a choice table is still written out, but with
// TEXTHINT_NOTCHOICE.
TEST(TextHint, Encoding) {
  struct Case {
    int32_t value;
    const TextHint *table;
    const char *text;
    int32_t status;
  } cases[] = {
      {2, kUnits, "english", 0},
      {1, kUnits, "metric", 0},
      {3, kUnits, "3", TEXTHINT_NOTCHOICE},
      {5, kFlags, "+ac", TEXTHINT_NOCHOICES},
      {0, kFlags, "0", TEXTHINT_NOCHOICES},
      {12, kFlags, "8", TEXTHINT_NOCHOICES},
      {15, kLimits, "10", TEXTHINT_NOCHOICES},
      {-4, kLimits, "0", TEXTHINT_NOCHOICES},
      {42, nullptr, "42", TEXTHINT_NOCHOICES},
      {1, TextHintBoolean(), "yes", 0},
      {0, TextHintBoolean(), "no", 0},
  };
  for (const Case &c : cases) {
    Encoded e = Encode(c.value, c.table);
    EXPECT_EQ(e.text, c.text) << c.value;
    EXPECT_EQ(e.status, c.status) << c.value;
  }
}

// Names of choices match in either case, while flag letters do not: "ENGLISH" gives 2 but "+A"
// gives 0. Order of letters is free, so "+ca" is 4 + 1 = 5, and text before the plus sign is
// passed over. An unknown name in a choice table falls back to the default with status 0, whereas
// a number such as "7" is kept and reported as no choice.
TEST(TextHint, Decoding) {
  struct Case {
    const char *text;
    const TextHint *table;
    int32_t value;
    int32_t status;
  } cases[] = {
      {"ENGLISH", kUnits, 2, 0},
      {"7", kUnits, 7, TEXTHINT_NOTCHOICE},
      {"2", kUnits, 2, 0},
      {nullptr, kUnits, 1, 0},
      {"french", kUnits, 1, 0},
      {"+ca", kFlags, 5, TEXTHINT_NOCHOICES},
      {"+x", kFlags, 0, TEXTHINT_NOCHOICES},
      {"+A", kFlags, 0, TEXTHINT_NOCHOICES},
      {"x+a", kFlags, 1, TEXTHINT_NOCHOICES},
      {"+abc", kFlags, 7, TEXTHINT_NOCHOICES}, // limited by "&max" 8
      {"-3", kLimits, 0, TEXTHINT_NOCHOICES},
      {"99", kLimits, 10, TEXTHINT_NOCHOICES},
      {"TRUE", TextHintBoolean(), 1, 0},
      {"maybe", TextHintBoolean(), 0, 0},
      {"abc", nullptr, 0, 0},
      {"42", nullptr, 42, TEXTHINT_NOCHOICES},
      {nullptr, nullptr, 0, 0},
      {"12", kNothing, 12, TEXTHINT_NOCHOICES},
      {nullptr, kNothing, 6, 0},
      {"name", kNothing, 6, TEXTHINT_NOCHOICES},
  };
  for (const Case &c : cases) {
    Decoded d = Decode(c.text, c.table);
    EXPECT_EQ(d.value, c.value) << (c.text ? c.text : "(null)");
    EXPECT_EQ(d.status, c.status) << (c.text ? c.text : "(null)");
  }
}

TEST(TextHint, ChoiceTables) {
  const TextHint listed[] = {{-1, "=distance-unit"}, {0, "meters"}, {1, "feet"}, {0, nullptr}};
  // The limit row stops this from being a choice table: the count is 0 and 1 encodes as a number.
  // Decoding still finds the names, with TEXTHINT_NOCHOICES as the status.
  const TextHint withMin[] = {{0, "low"}, {1, "high"}, {5, "%min"}, {0, nullptr}};
  EXPECT_EQ(TextHintChoiceCount(listed), 2);
  EXPECT_EQ(Encode(1, listed).text, "feet");
  EXPECT_EQ(Encode(1, listed).status, 0);
  // The list name's value is no choice.
  EXPECT_EQ(Decode("-1", listed).status, TEXTHINT_NOTCHOICE);
  EXPECT_STREQ(TextHintChoiceType(listed), "distance-unit");
  EXPECT_EQ(TextHintChoiceCount(withMin), 0);
  EXPECT_EQ(Encode(1, withMin).text, "1");
  EXPECT_EQ(Decode("HIGH", withMin).value, 1);
  EXPECT_EQ(Decode("HIGH", withMin).status, TEXTHINT_NOCHOICES);
  EXPECT_EQ(TextHintChoiceCount(TextHintBoolean()), 4);
  EXPECT_EQ(TextHintChoiceCount(kUnits), 2);
  // "Metric" repeats the row before it except for case and is not counted, so index 1 lands on row
  // 2. In the table called listed, the list name is skipped too and index 0 is row 1.
  EXPECT_EQ(TextHintChoiceByIndex(kUnits, 1), &kUnits[2]);
  EXPECT_EQ(TextHintChoiceByIndex(kUnits, 2), nullptr);
  EXPECT_EQ(TextHintChoiceByIndex(listed, 0), &listed[1]);
  // Preset to -1 so that the choice count of 0 is known to have been written.
  int32_t choices = -1, flags = -1;
  EXPECT_EQ(TextHintHasChoices(kFlags, &choices, &flags), 1);
  EXPECT_EQ(choices, 0);
  EXPECT_EQ(flags, 3);
  EXPECT_EQ(TextHintHasChoices(kLimits, nullptr, nullptr), 0);
  EXPECT_EQ(TextHintIsChoice(kUnits, -1), 1);
  // This table has two choices and still gives 0 for -1, while kUnits gives 1, so -1 cannot
  // replace a test of the choice count.
  EXPECT_EQ(TextHintIsChoice(listed, -1), 0);
  EXPECT_EQ(TextHintIsChoice(kUnits, 2), 1);
  EXPECT_EQ(TextHintIsChoice(kUnits, 3), 0);
  EXPECT_EQ(TextHintIsChoice(kUnits, 50), 0);
  EXPECT_EQ(TextHintIsFlag(kFlags, -1), 1);
  EXPECT_EQ(TextHintIsFlag(kFlags, 3), 0);
  EXPECT_STREQ(TextHintFind(2, kFlags), "+b");
  // A value without a row gives null here, not the default.
  EXPECT_EQ(TextHintFind(99, kFlags), nullptr);
}

TEST(TextHint, Limits) {
  // Percent limits are stored in ten-thousandths: 900000 is 90 degrees and -50000 is -5. The name
  // matches in either case. The queries return radians, so the maximum is pi / 2, about 1.57, and
  // its whole number is 2.
  const TextHint degrees[] = {{900000, "%maxDegrees"}, {-50000, "%MINdegrees"}, {0, nullptr}};
  const TextHint floats[] = {{25000, "%max"}, {-2, "&min"}, {0, nullptr}};
  int32_t n = 0;
  double d = 0;
  EXPECT_EQ(TextHintHasMax(degrees, &n, &d), 1);
  EXPECT_DOUBLE_EQ(d, M_PI / 2);
  EXPECT_EQ(n, 2);
  // Limiting works in the table's own unit, so here the input and the result are degrees, not
  // radians.
  EXPECT_DOUBLE_EQ(TextHintFloatLimit(100.0, degrees), 90.0);
  EXPECT_DOUBLE_EQ(TextHintFloatLimit(-100.0, degrees), -5.0);
  EXPECT_EQ(TextHintHasMinDegrees(degrees, &d), 1);
  EXPECT_DOUBLE_EQ(d, -5 * M_PI / 180);
  // A plain "%max" is no limit in degrees, so the degree query does not find it.
  EXPECT_EQ(TextHintHasMaxDegrees(floats, &d), 0);
  EXPECT_EQ(TextHintHasMax(floats, &n, &d), 1);
  EXPECT_DOUBLE_EQ(d, 2.5);
  EXPECT_EQ(n, 3); // 2.5 rounds away from zero
  EXPECT_EQ(TextHintHasMin(floats, &n, &d), 1);
  EXPECT_EQ(n, -2);
  // An "&" limit is taken as a whole number without scaling: -2 stays -2.
  EXPECT_EQ(d, -2);
  EXPECT_DOUBLE_EQ(TextHintFloatLimit(7.0, floats), 2.5);
  EXPECT_DOUBLE_EQ(TextHintFloatLimit(-7.0, floats), -2.0);
  EXPECT_EQ(TextHintLimit(99, kLimits), 10);
  EXPECT_EQ(TextHintLimit(-99, kLimits), 0);
  EXPECT_EQ(TextHintHasMin(kUnits, nullptr, nullptr), 0);
}

TEST(TextHint, FormatsAndNames) {
  // The marks for write-only and for a sequence are accepted in either order and are left out of
  // the type name. The "#" row ahead of the format does not hide it.
  const TextHint both[] = {{0, "#Shading rate"}, {0, "@>[]mesh"}, {0, nullptr}};
  const TextHint other[] = {{0, "@[]>image"}, {0, nullptr}};
  const TextHint plain[] = {{0, "@text"}, {0, nullptr}};
  EXPECT_STREQ(TextHintFormatType(both), "mesh");
  EXPECT_EQ(TextHintFormatWriteOnly(both), 1);
  EXPECT_EQ(TextHintFormatIsSeq(both), 1);
  EXPECT_STREQ(TextHintFormatType(other), "image");
  EXPECT_EQ(TextHintFormatWriteOnly(other), 1);
  EXPECT_EQ(TextHintFormatIsSeq(other), 1);
  EXPECT_EQ(TextHintFormatWriteOnly(plain), 0);
  EXPECT_EQ(TextHintFormatIsSeq(plain), 0);
  EXPECT_STREQ(TextHintUserName(both), "Shading rate");
  EXPECT_EQ(TextHintUserName(plain), nullptr);
  EXPECT_EQ(TextHintFormatType(kUnits), nullptr);
}

TEST(TextHint, NullTablesAreEmpty) {
  EXPECT_EQ(TextHintChoiceCount(nullptr), 0);
  EXPECT_EQ(TextHintChoiceByIndex(nullptr, 0), nullptr);
  EXPECT_EQ(TextHintHasChoices(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(TextHintIsChoice(nullptr, -1), 0);
  EXPECT_EQ(TextHintFind(0, nullptr), nullptr);
  EXPECT_EQ(TextHintLimit(5, nullptr), 5);
  EXPECT_EQ(TextHintFloatLimit(5.5, nullptr), 5.5);
  EXPECT_EQ(TextHintHasMax(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(TextHintUserName(nullptr), nullptr);
  EXPECT_EQ(TextHintDuplicate(nullptr), nullptr);
  TextHintFreeDuplicate(nullptr);
  TextHintFree(nullptr);
}

// Names are matched whole, however long the text: nothing is cut.
TEST(TextHint, LongNames) {
  std::string longName(5000, 'n');
  // Made of the same letter as the long name, so a comparison that stopped early would take the
  // first row, 4, for the long name. One letter more than 5000 matches neither row and gives the
  // default 1.
  std::string prefix = longName.substr(0, 279);
  const TextHint table[] = {{4, prefix.c_str()}, {9, longName.c_str()}, {1, nullptr}};
  EXPECT_EQ(Decode(longName.c_str(), table).value, 9);
  EXPECT_EQ(Decode(prefix.c_str(), table).value, 4);
  EXPECT_EQ(Decode((longName + "x").c_str(), table).value, 1);
  EXPECT_EQ(Encode(9, table).text, longName);
}

TEST(TextHint, DeprecatedEncode) {
  char buffer[32];
  DbCapture capture(3);
  EXPECT_EQ(TextHintEncode(2, kUnits, buffer), buffer);
  EXPECT_STREQ(buffer, "english");
  EXPECT_TRUE(capture.contains("TextHintEncode()/TextHintEncode2() are unsafe -- use TextHintEncodeDS() instead\n"));
  // With a null buffer the text comes from the rolling ring, so it is not freed here.
  char *rolled = TextHintEncode(5, kFlags, nullptr);
  ASSERT_NE(rolled, nullptr);
  EXPECT_STREQ(rolled, "+ac");
  std::string longName(1000, 'q');
  const TextHint table[] = {{1, longName.c_str()}, {0, nullptr}};
  rolled = TextHintEncode(1, table, nullptr);
  ASSERT_NE(rolled, nullptr);
  // The call without a buffer cuts the text to 255 characters, unlike the string form tested
  // above, which returned all 5000.
  EXPECT_EQ(std::string(rolled), longName.substr(0, 255));
}

TEST(TextHint, Duplicates) {
  TextHint *copy = TextHintDuplicate(kUnits);
  ASSERT_NE(copy, nullptr);
  // Different pointers show that the names were copied too, not just the rows.
  EXPECT_NE(copy[0].name, kUnits[0].name);
  for (int i = 0; i < 3; i++) {
    EXPECT_STREQ(copy[i].name, kUnits[i].name);
    EXPECT_EQ(copy[i].value, kUnits[i].value);
  }
  EXPECT_EQ(copy[3].name, nullptr);
  // The end row's value must be copied as well, since it is the default of the table.
  EXPECT_EQ(copy[3].value, 1);
  EXPECT_EQ(Decode("english", copy).value, 2);
  TextHintFreeDuplicate(copy);
  // Nothing is armed for clean-up here, so a copy that fails halfway has to give back what it had
  // already allocated by itself.
  auto op = [](void *) {
    TextHint *t = TextHintDuplicate(kFlags);
    TextHintFree(t);
  };
  EXPECT_GT(SweepAllocationFailures(op, nullptr), 0);
}

}  // namespace
