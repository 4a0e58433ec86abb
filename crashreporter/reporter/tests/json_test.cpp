// The JSON reader and writer: the reader's leniencies and failures as one
// table, Python's json module as the oracle for documents it writes and for
// what the writer writes, the writer's layout, and nesting limits.
#include <velmont/breakpad/json.h>

#include <QByteArray>
#include <QPoint>
#include <QStringList>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "basesupport.h"

namespace {

namespace Json = Velmont::Breakpad::Json;

// Writes each UTF-16 unit low byte first, to match Python's utf-16-le encoding: "A" gives "4100",
// and a character beyond U+FFFF gives two units, eight digits.
std::string Hex16(const QString &text) {
  std::string hex;
  char unit[8];
  for (QChar c : text) {
    snprintf(unit, sizeof unit, "%02x%02x", c.unicode() & 0xFF, c.unicode() >> 8);
    hex += unit;
  }
  return hex;
}

// A canonical text of a read value, which the Python oracle writes too:
// null, true, false, u<unsigned>, i<signed>, d<%.17g>, s<UTF-16LE hex>
// (s(null) for a null string), [a,b], {key:value} in key order.
std::string Canon(const QVariant &v) {
  // A JSON null and a failed read both come out as "null", so the tests compare the ok flag as
  // well.
  if (!v.isValid())
    return "null";
  // The stored type is part of the result: a 7 held as a signed number would give "i7" and fail
  // against "u7".
  switch (v.userType()) {
    case QMetaType::Bool:
      return v.toBool() ? "true" : "false";
    case QMetaType::ULongLong:
      return "u" + std::to_string(v.toULongLong());
    case QMetaType::LongLong:
      return "i" + std::to_string(v.toLongLong());
    case QMetaType::Double: {
      char text[64];
      // 17 significant digits tell every two different doubles apart, so equal texts mean equal
      // values.
      snprintf(text, sizeof text, "d%.17g", v.toDouble());
      return text;
    }
    case QMetaType::QString:
      // The reader returns a null QString for an empty JSON string. S("") would give a bare "s",
      // which is why the table spells out "s(null)".
      return v.toString().isNull() ? "s(null)" : "s" + Hex16(v.toString());
    case QMetaType::QVariantList: {
      std::string out = "[";
      // A size above 1 means that something already follows the opening bracket, so a comma is
      // due.
      for (const QVariant &e : v.toList())
        out += (out.size() > 1 ? "," : "") + Canon(e);
      return out + "]";
    }
    case QMetaType::QVariantMap: {
      std::string out = "{";
      const QVariantMap map = v.toMap();
      // The key goes through Canon as a string value, so an empty key is written by the same rule
      // as an empty text.
      for (auto it = map.begin(); it != map.end(); ++it)
        out += (out.size() > 1 ? "," : "") + Canon(it.key()) + ":" + Canon(it.value());
      return out + "}";
    }
    default:
      // An unexpected type names itself, so the failed comparison shows what was read.
      return std::string("type ") + v.typeName();
  }
}

std::string S(const char *text) {
  return "s" + Hex16(QString::fromUtf8(text));
}

// A container that fails comes back empty, not half filled: "[1,2" gives [], and a bad value two
// levels down empties the outermost object. Text after a complete value is ignored. A number is a
// double only if it has a point: 1.5e3 is 1500, but 1e3 is taken as an integer and gives u0 with
// ok still true. Integers out of range also give 0 without failing: 18446744073709551615 is the
// largest accepted, one more reads as u0.
TEST(JsonRead, LeniencyAndFailures) {
  struct Case {
    const char *text;
    std::string expected;
    bool ok;
  } cases[] = {
      {"", "null", false},
      {"{} and then some", "{}", true},
      {"[1,,2,]", "[u1,u2]", true},
      {"[1 2]", "[u1,u2]", true},
      {"{\"a\":1 \"b\":2}", "{" + S("a") + ":u1," + S("b") + ":u2}", true},
      {"{\"a\":1,\"a\":2}", "{" + S("a") + ":u2}", true},
      {"{\"a\" 1}", "{}", false},
      {"{\"a\":[1,{\"b\":x}]}", "{}", false},
      {"[1,2", "[]", false},
      {"1.5e3", "d1500", true},
      {"1e3", "u0", true},
      {"-7", "i-7", true},
      {"7", "u7", true},
      {"1.2.3", "d0", true},
      {"18446744073709551615", "u18446744073709551615", true},
      {"18446744073709551616", "u0", true},
      {"-9223372036854775808", "i-9223372036854775808", true},
      {"-9223372036854775809", "i0", true},
      {"\"\\u0041\"", S("A"), true},
      {"\"\\u00e9\\ud83d\\ude00\"", S("\xc3\xa9\xf0\x9f\x98\x80"), true},
      {"\"\\uzzzz\"", "s0000", true},
      {"\"a\\qb\"", S("ab"), true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", S("\"\\/\b\f\n\r\t"), true},
      {"\"raw\ttab\nline\"", S("raw\ttab\nline"), true},
      {"\"\"", "s(null)", true},
      {"\"ab\\", "null", false},
      {"\"ab", "null", false},
      {"\"\\u00\"", "null", false},
      {"truex", "true", true},
      {"false", "false", true},
      {"null", "null", true},
      {"nul", "null", false},
      {" \t\n\r[ ]", "[]", true},
      {"\f[]", "null", false},
      {"\xc3\xa9", "null", false},
      {"]", "null", false},
      {"{1ab\":2}", "{" + S("ab") + ":u2}", true},
  };
  for (const Case &c : cases) {
    // Starts as the opposite of what is expected, so a reader that left the flag untouched would
    // fail the case.
    bool ok = !c.ok;
    QVariant v = Json::read(QString::fromUtf8(c.text), ok);
    EXPECT_EQ(Canon(v), c.expected) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  bool ok = false;
  // A null QString differs from the empty one in the table's first row, which is a failure.
  EXPECT_FALSE(Json::read(QString(), ok).isValid());
  EXPECT_TRUE(ok) << "a null text is no error";
  EXPECT_EQ(Canon(Json::read(QStringLiteral("[true]"))), "[true]");
}

// The seed is fixed, so each run sees the same documents. They keep to ground where both readers
// agree: floats whose text has no point, such as 1e+16, are drawn again, and integers stay within
// -2^63 to 2^64-1. Keys are sorted by UTF-16 units as QVariantMap sorts them. Python's own order
// is by code point and would put U+1F600 after U+FFFF, while its first unit, 0xD83D, comes before.
TEST(JsonRead, AgreesWithPythonsJsonModule) {
  // 1000 documents from json.dumps in several layouts, each with the
  // canonical form of what json.loads reads.
  const std::string script = R"PY(
import json, random
rng = random.Random(1804)
def text():
    pool = ['a', 'Z', ' ', '"', '\\', '/', '\b', '\f', '\n', '\r', '\t', '\x01', '\x1f', '\u00e9', '\u20ac', '\U0001F600', '\uffff']
    return ''.join(rng.choice(pool) for _ in range(rng.randint(0, 8)))
def number():
    k = rng.randint(0, 3)
    if k == 0: return rng.randint(-2**63, -1)
    if k == 1: return rng.randint(0, 2**64 - 1)
    while True:
        f = rng.choice([rng.uniform(-1e6, 1e6), rng.uniform(-1, 1) * 10 ** rng.randint(-300, 300), round(rng.uniform(-100, 100), 2)])
        if '.' in repr(f): return f
def value(depth):
    k = rng.randint(0, 6 if depth < 5 else 3)
    if k == 0: return rng.choice([None, True, False])
    if k == 1: return number()
    if k in (2, 3): return text()
    if k == 4: return [value(depth + 1) for _ in range(rng.randint(0, 4))]
    return {text(): value(depth + 1) for _ in range(rng.randint(0, 4))}
def s(t): return 's(null)' if t == '' else 's' + t.encode('utf-16-le').hex()
def canon(v):
    if v is None: return 'null'
    if v is True: return 'true'
    if v is False: return 'false'
    if isinstance(v, int): return ('i%d' if v < 0 else 'u%d') % v
    if isinstance(v, float): return 'd%.17g' % v
    if isinstance(v, str): return s(v)
    if isinstance(v, list): return '[' + ','.join(canon(e) for e in v) + ']'
    keys = sorted(v, key=lambda k: k.encode('utf-16-be'))
    return '{' + ','.join(('s' + k.encode('utf-16-le').hex() if k else 's(null)') + ':' + canon(v[k]) for k in keys) + '}'
for i in range(1000):
    doc = value(0) if i % 5 else [value(1), value(1)]
    layout = [dict(), dict(indent=2), dict(separators=(',', ':')), dict(ensure_ascii=False)][i % 4]
    encoded = json.dumps(doc, **layout)
    print(encoded.encode('utf-8').hex(), canon(json.loads(encoded)))
)PY";
  std::vector<std::string> lines = Lines(RunPython(script));
  ASSERT_EQ(lines.size(), 1000u);
  int failures = 0;
  for (const std::string &line : lines) {
    size_t space = line.find(' ');
    // The document travels as hex because the indented layout contains line breaks; the first
    // space on the line then ends it.
    QByteArray utf8 = QByteArray::fromHex(QByteArray::fromStdString(line.substr(0, space)));
    bool ok = false;
    QVariant v = Json::read(QString::fromUtf8(utf8), ok);
    if (!ok || Canon(v) != line.substr(space + 1)) {
      ADD_FAILURE() << utf8.constData() << "\n read as " << Canon(v) << "\n expected "
                    << line.substr(space + 1);
      // Stops after five mismatches, so a general breakage does not print a thousand documents.
      if (++failures == 5)
        break;
    }
  }
}

// Doubles carry up to 20 significant digits, and a whole one keeps ".0" so that it reads back as a
// double. NaN and infinity have no JSON form and become null. Byte arrays are taken as Latin-1:
// the byte E9 is written as the UTF-8 pair C3 A9. Map keys come out sorted, so "a" precedes "b"
// though it was inserted second. A hash has no fixed order, so its case has to stay at one key.
TEST(JsonWrite, LayoutAndValues) {
  struct Case {
    QVariant value;
    const char *expected;
  } cases[] = {
      {QVariantList(), "[  ]"},
      {QVariantMap(), "{  }"},
      {3.0, "3.0"},
      {1e21, "1e+21"},
      {-2.5, "-2.5"},
      {0.1, "0.10000000000000000555"},
      {std::nan(""), "null"},
      {HUGE_VAL, "null"},
      {QVariant(), "null"},
      {true, "true"},
      {qulonglong(18446744073709551615ull), "18446744073709551615"},
      {qlonglong(-9223372036854775807ll - 1), "-9223372036854775808"},
      {42, "42"},
      {42u, "42"},
      {QStringLiteral("tab\there \"q\" a/b \\ \b\f\n\r"),
       "\"tab\\there \\\"q\\\" a/b \\\\ \\b\\f\\n\\r\""},
      {QString::fromUtf8("caf\xc3\xa9 \x01"), "\"caf\xc3\xa9 \x01\""},
      {QByteArray("\xe9"), "\"\xc3\xa9\""},
      {QStringList{"x", "y"}, "[ \"x\", \"y\" ]"},
      {QVariantMap{{"b", QVariantList{1, QVariantMap{{"c", true}}}}, {"a", QVariant()}},
       "{ \"a\" : null, \"b\" : [ 1, { \"c\" : true } ] }"},
      {QVariantHash{{"k", 1}}, "{ \"k\" : 1 }"},
  };
  for (const Case &c : cases) {
    bool ok = false;
    QByteArray text = Json::write(c.value, ok);
    EXPECT_TRUE(ok) << c.expected;
    EXPECT_EQ(text.toStdString(), c.expected);
  }
  // A QPoint has no JSON form. Wherever it sits, the whole result is null, even when an earlier
  // element, like the 1 in the list, could be written.
  for (const QVariant &bad : {QVariant(QPoint(1, 2)), QVariant(QVariantMap{{"p", QPoint(1, 2)}}),
                              QVariant(QVariantList{1, QPoint(1, 2)})}) {
    bool ok = true;
    QByteArray text = Json::write(bad, ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(text.isNull());
  }
}

TEST(JsonWrite, PythonReadsBackTheSameValues) {
  // Shifting an unsigned 1 by 63 gives 2^63, one more than a signed 64-bit integer can hold, so
  // the unsigned path is taken.
  QVariantMap value{
      {"text", QString::fromUtf8("\t\"quote\"\\ / \xe2\x82\xac \xf0\x9f\x98\x80 \n\r\b\f")},
      {"numbers", QVariantList{0, -1, qulonglong(1) << 63, 3.0, 0.1, -1.25e-300, 1e21}},
      {"nested", QVariantMap{{"list", QVariantList{QVariantList{}, QVariantMap{}, QVariant()}},
                             {"flags", QVariantList{true, false}}}},
      {"bytes", QByteArray("abc")},
      {"names", QStringList{"x", ""}},
  };
  bool ok = false;
  QByteArray text = Json::write(value, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(text.indexOf('\n'), -1) << "one line";
  const std::string script = R"PY(
import json, sys
got = json.loads(sys.stdin.buffer.read().decode('utf-8'))
expected = {
    'text': '\t"quote"\\ / \u20ac \U0001F600 \n\r\b\f',
    'numbers': [0, -1, 2**63, 3.0, 0.1, -1.25e-300, 1e21],
    'nested': {'list': [[], {}, None], 'flags': [True, False]},
    'bytes': 'abc',
    'names': ['x', ''],
}
print('same' if got == expected and [type(x) for x in got['numbers']] == [type(x) for x in expected['numbers']] else repr(got))
)PY";
  // Python holds 3.0 equal to 3, so the script compares the types of the numbers too. On a
  // mismatch it prints what it read, which then appears in this failure.
  EXPECT_EQ(RunPython(script, text.toStdString()), "same\n");
}

TEST(JsonRead, NestingIsBounded) {
  // The limit itself must pass and one level more must fail, which pins the boundary from both
  // sides.
  for (int depth : {Json::kMaxDepth, Json::kMaxDepth + 1}) {
    QString text = QString(depth, QLatin1Char('[')) + QString(depth, QLatin1Char(']'));
    bool ok = false;
    Json::read(text, ok);
    EXPECT_EQ(ok, depth <= Json::kMaxDepth) << depth;
  }
  QString objects;
  // The loop runs to kMaxDepth inclusive, so the text opens one object more than the limit;
  // objects count towards it as lists do.
  for (int i = 0; i <= Json::kMaxDepth; i++)
    objects += QStringLiteral("{\"a\":");
  bool ok = true;
  Json::read(objects, ok);
  EXPECT_FALSE(ok);
  // A million openings: refused, no overflow.
  ok = true;
  // The outermost list is what comes back, empty, as with other failures inside a list.
  QVariant v = Json::read(QString(1000000, QLatin1Char('[')), ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(Canon(v), "[]");
}

}  // namespace
