// Block readers and writers in the text form: the written layout, number
// and string formats, the reading rules (bounds, skipping, short reads),
// encodings, random documents and malformed input.
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <brevik/blk.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>
#include <brevik/vmath.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"

namespace {

// Raised when blocks are nested past BLK_MAX_DEPTH, on the writing side and on the reading side
// alike.
constexpr KxResult kFailed = (KxResult)0x84000001u;
// Comes back from an exact read that stored fewer values than asked. A read with a negative count
// does not give it when values run short.
constexpr KxResult kTooFew = (KxResult)0x84000019u;

// The scratch pool (for converted strings) and the block-stream types.
int32_t StartUnits() {
  // Each pair holds a start and its matching stop. The order matters because StopUnits takes the
  // units down in the reverse order.
  return StartInOrder({{VMathStartup, VMathShutdown},
                       {StreamStartup, StreamShutdown}});
}
// Last started, first stopped: the streams go before the scratch pool.
void StopUnits() {
  StreamShutdown();
  VMathShutdown();
}
::testing::Environment *const gEnv = AddStartedEnvironment(StartUnits, StopUnits, true);

// Ids start at 1 because 0 is taken twice: it ends a definition list, and it is what BlkFindBlock
// returns when nothing matched.
const BlkDef kScene = {1, "scene"};
const BlkDef kVersion = {2, "version"};
const BlkDef kName = {3, "name"};
const BlkDef kSize = {4, "size"};
const BlkDef kMask = {5, "mask"};
const BlkDef kItem = {6, "item"};
const BlkDef kA = {7, "a"};
const BlkDef kB = {8, "b"};
// The eight real entries must stay in front of the terminator. The random documents index this
// table with a number from 0 to 7, so a new name needs the modulus in RandomNode changed too.
const BlkDef kAll[] = {kScene, kVersion, kName, kSize, kMask, kItem, kA, kB, {0, nullptr}};
// A list with just the terminator matches no block, so a search with it runs to the end of its
// bounds and consumes what it passes.
const BlkDef kNone[] = {{0, nullptr}};
const BlkDef kOnlyName[] = {kName, {0, nullptr}};
const BlkDef kOnlyB[] = {kB, {0, nullptr}};

// A text-form writer over a growing memory stream.
struct TextWriter {
  // Declared before w because members are initialized in declaration order and w is created over
  // this stream.
  StrmWrite *stream = MemStrmWriteCreate(0);
  BlkWrite w = BlkWriteCreate(stream, BLK_FORM_TEXT);
  ~TextWriter() {
    // The writer goes first, while the stream it was created over still exists.
    BlkWriteDestroy(w);
    StrmWriteDestroy(stream);
  }
  // Copies by size and not up to a null byte. A stream with no data yet has a null pointer, which
  // gives the empty string.
  std::string text() const {
    const char *p = static_cast<const char *>(stream->data);
    return p ? std::string(p, p + stream->size) : std::string();
  }
};

// A text-form reader over a copy of text.
struct TextReader {
  // Must stay above r: the constructor builds the reader from this member, and initialization
  // follows the declaration order.
  StrmRead *stream;
  BlkRead r;
  // MEMSTRM_COPY lets a caller pass a temporary such as m.text(), which is gone once the
  // constructor returns.
  explicit TextReader(const std::string &text)
      : stream(MemStrmReadCreate(text.data(), text.size(), MEMSTRM_COPY)),
        r(BlkReadCreate(stream, BLK_FORM_TEXT)) {}
  ~TextReader() {
    BlkReadDestroy(r);
    StrmReadDestroy(stream);
  }
};

// Calls the slot directly, so the status comes back as a value to compare. The BlkRead functions
// raise it instead, and a test would then need Catch to see it.
KxResult StringSlot(BlkRead r, char *buffer, int32_t capacity, int32_t flags, int32_t *length) {
  return XCOM_METHOD(r, BLKREAD_SLOT_STRING, BlkReadStringFunc)(r, buffer, capacity, flags, length);
}

// The counterpart of StringSlot for arrays. T is taken from the buffer, so the caller must name
// the slot whose element width matches it; got receives the number of values stored.
template <class T>
KxResult ValueSlot(BlkRead r, int32_t slot, T *buffer, int32_t count, int32_t *got) {
  return XCOM_METHOD(r, slot, BlkReadValuesFunc)(r, buffer, count, got);
}

// A string read whole through BlkReadStringDS.
std::string ReadDS(BlkRead r) {
  DString ds;
  // Done outside the Catch, so that ds is in a valid state for the reads and the free below even
  // when the read raises.
  DStringInit(&ds);
  KxResult rc = Catch([&] { BlkReadStringDS(r, &ds); });
  EXPECT_EQ(rc, 0);
  std::string s(DStringString(&ds), (size_t)DStringLength(&ds));
  DStringFree(&ds);
  return s;
}

// ---- Layout ---------------------------------------------------------------

TEST(BlkText, WorkedExampleIsByteExactAndReadsBack) {
  TextWriter m;
  const int32_t three = 3;
  // Both are exact in binary, so the test can compare them with == after the round trip.
  const double size[] = {10, 0.5};
  const uint32_t mask = 255;
  ASSERT_EQ(Catch([&] {
              BlkWriteBlock(m.w, &kScene, 0);
              BlkWriteBlock(m.w, &kVersion, BLKOPEN_ONELINE);
              BlkWriteI4(m.w, &three, 1);
              BlkWriteEnd(m.w);
              BlkWriteBlock(m.w, &kName, BLKOPEN_ONELINE);
              BlkWriteString(m.w, "My \"big\" scene");
              BlkWriteEnd(m.w);
              BlkWriteBlock(m.w, &kSize, 0);
              BlkWriteFP8(m.w, size, 2);
              BlkWriteEnd(m.w);
              BlkWriteBlock(m.w, &kMask, BLKOPEN_ONELINE);
              BlkWriteU4(m.w, &mask, 1);
              BlkWriteEnd(m.w);
              BlkWriteEnd(m.w);
            }),
            0);
  // Each open block adds two spaces. A normal block takes a "{ name" line, its value lines and a
  // "}" line, while a one-line block is the name and its values with no braces. The unsigned 255
  // is written in hex as ff, the signed 3 in decimal.
  const std::string expected =
      "{ scene\n"
      "  version 3\n"
      "  name \"My \\\"big\\\" scene\"\n"
      "  { size\n"
      "    10 0.5\n"
      "  }\n"
      "  mask ff\n"
      "}\n";
  EXPECT_EQ(m.text(), expected);
  // Depth counts from 0 for the outermost open block, so -1 means that none is open.
  EXPECT_EQ(BlkWriteDepth(m.w), -1);
  EXPECT_STREQ(XObjectType(m.w), BLK_TYPE_WRITETEXT);

  // Read back in a different order of interest: unknown blocks are skipped.
  TextReader rd(expected);
  EXPECT_STREQ(XObjectType(rd.r), BLK_TYPE_READTEXT);
  int32_t version = 0;
  double back[2] = {};
  uint32_t maskBack = 0;
  uint32_t ids[4] = {};
  // Leaves out name, so the second search through this list has to step over that block to reach
  // size.
  const BlkDef wanted[] = {kVersion, kSize, kMask, {0, nullptr}};
  ASSERT_EQ(Catch([&] {
              // Finding a block also enters it, so the searches that follow look among the
              // children of scene.
              ids[0] = BlkFindBlock(rd.r, kAll, 0);
              ids[1] = BlkFindBlock(rd.r, wanted, 0);
              BlkReadI4(rd.r, &version, 1);
              BlkReadEnd(rd.r);
              ids[2] = BlkFindBlock(rd.r, wanted, 0); // skips name
              BlkReadFP8(rd.r, back, 2);
              BlkReadEnd(rd.r);
              ids[3] = BlkFindBlock(rd.r, wanted, 0);
              BlkReadU4(rd.r, &maskBack, 1);
              BlkReadEnd(rd.r);
            }),
            0);
  EXPECT_EQ(ids[0], kScene.id);
  EXPECT_EQ(ids[1], kVersion.id);
  EXPECT_EQ(ids[2], kSize.id);
  EXPECT_EQ(ids[3], kMask.id);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(back[0], 10);
  EXPECT_EQ(back[1], 0.5);
  EXPECT_EQ(maskBack, 255u);
  // Preset to 1, so that a 0 afterwards must have been stored by the search.
  uint32_t after[2] = {1, 1};
  ASSERT_EQ(Catch([&] {
              after[0] = BlkFindBlock(rd.r, kAll, 0); // the "}" of scene bounds the search
              BlkReadEnd(rd.r);
              after[1] = BlkFindBlock(rd.r, kAll, 0); // the rest of the "}" line, then the end
            }),
            0);
  EXPECT_EQ(after[0], 0u);
  EXPECT_EQ(after[1], 0u);
  EXPECT_EQ(BlkReadDepth(rd.r), -1);
  EXPECT_EQ(rd.stream->left, 0u);

  // The name block reads back unchanged.
  TextReader again(expected);
  // A fresh reader is needed because the first one has already consumed the name line.
  std::string name;
  ASSERT_EQ(Catch([&] {
              BlkFindBlock(again.r, kAll, 0);
              BlkFindBlock(again.r, kOnlyName, 0);
            }),
            0);
  EXPECT_EQ(ReadDS(again.r), "My \"big\" scene");
}

TEST(BlkText, WriterLayoutAndRefusals) {
  TextWriter m;
  const int32_t v[] = {1, -2};
  // These lambdas go through the slots to collect the plain status: 0 for written, 1 for refused.
  // A refusal is no error here, and Catch still returns 0.
  auto open = [&](const BlkDef *d, int32_t f) {
    return XCOM_METHOD(m.w, BLKWRITE_SLOT_OPEN, BlkWriteOpenFunc)(m.w, d, f);
  };
  auto values = [&]() { return XCOM_METHOD(m.w, BLKWRITE_SLOT_I4, BlkWriteValuesFunc)(m.w, v, 2); };
  auto string = [&](const char *s) { return XCOM_METHOD(m.w, BLKWRITE_SLOT_STRING, BlkWriteStringFunc)(m.w, s); };
  auto idcode = [&](const BlkDef *d) { return XCOM_METHOD(m.w, BLKWRITE_SLOT_IDCODE, BlkWriteIDCodeFunc)(m.w, d); };
  std::vector<KxResult> rc;
  ASSERT_EQ(Catch([&] {
              rc.push_back(values());          // top level: no indentation
              rc.push_back(BlkWriteEnd(m.w));  // nothing open: nothing written
              rc.push_back(open(&kItem, BLKOPEN_ATTR)); // no meaning here: an ordinary block
              rc.push_back(idcode(&kB));
              rc.push_back(open(&kA, BLKOPEN_ONELINE));
              rc.push_back(open(&kB, 0));      // refused: a one-line block has no children
              rc.push_back(values());
              rc.push_back(string(nullptr));
              rc.push_back(idcode(&kScene));
              rc.push_back(BlkWriteEnd(m.w));
              rc.push_back(open(&kB, BLKOPEN_ONELINE)); // no values: the name alone
              rc.push_back(BlkWriteEnd(m.w));
              rc.push_back(values());          // refused after a child
              rc.push_back(string("x"));
              rc.push_back(idcode(&kA));
              rc.push_back(BlkWriteEnd(m.w));
            }),
            0);
  // The 1 at the sixth place is the block opened inside a one-line block. The three near the end
  // are the values, the string and the ID code that come after a child block has been written. The
  // text below shows that a refused call leaves no trace in the output.
  EXPECT_EQ(rc, (std::vector<KxResult>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0}));
  // Inside a one-line block the values, the empty string for a null pointer and the ID code share
  // the name's line. In a normal block the ID code gets an indented line of its own.
  EXPECT_EQ(m.text(),
            "1 -2\n"
            "{ item\n"
            "  b\n"
            "  a 1 -2 \"\" scene\n"
            "  b\n"
            "}\n");

  // Nesting stops at 48 levels.
  TextWriter deep;
  // Counts the opens that returned. The 49th raises before the increment, so the count stops at 48
  // and the depth, counted from 0, at 47.
  int32_t opened = 0;
  DbCapture quiet(0);
  EXPECT_EQ(Catch([&] {
              for (int i = 0; i < 60; i++) {
                BlkWriteBlock(deep.w, &kA, 0);
                opened++;
              }
            }),
            kFailed);
  EXPECT_EQ(opened, BLK_MAX_DEPTH);
  EXPECT_EQ(BlkWriteDepth(deep.w), BLK_MAX_DEPTH - 1);
}

// ---- Numbers --------------------------------------------------------------

TEST(BlkText, IntegersAreDecimalOrHexAndReadBack) {
  // The ends of each range, with -1 and 0 between, show up a lost sign or a value cut to the wrong
  // width.
  const int8_t i1[] = {-128, -1, 0, 127};
  const int16_t i2[] = {-32768, 32767};
  const int32_t i4[] = {INT32_MIN, -1, INT32_MAX};
  const uint8_t u1[] = {0, 0xFF};
  const uint16_t u2[] = {0xABCD};
  const uint32_t u4[] = {0, 0xFFFFFFFFu, 0x10};
  TextWriter m;
  ASSERT_EQ(Catch([&] {
              BlkWriteBlock(m.w, &kItem, 0);
              BlkWriteI1(m.w, i1, 4);
              BlkWriteI2(m.w, i2, 2);
              BlkWriteI4(m.w, i4, 3);
              BlkWriteU1(m.w, u1, 2);
              BlkWriteU2(m.w, u2, 1);
              BlkWriteU4(m.w, u4, 3);
              // This slot takes 32-bit values and writes them in hex just like the U4 slot, so the
              // last two lines of the text are equal.
              XCOM_METHOD(m.w, BLKWRITE_SLOT_VX, BlkWriteValuesFunc)(m.w, u4, 3);
              BlkWriteEnd(m.w);
            }),
            0);
  // One write call gives one line. Signed types are decimal, unsigned ones are hex without a
  // prefix, leading zeros or capitals: 0xABCD becomes abcd and 0x10 becomes 10.
  EXPECT_EQ(m.text(),
            "{ item\n"
            "  -128 -1 0 127\n"
            "  -32768 32767\n"
            "  -2147483648 -1 2147483647\n"
            "  0 ff\n"
            "  abcd\n"
            "  0 ffffffff 10\n"
            "  0 ffffffff 10\n"
            "}\n");

  TextReader rd(m.text());
  int8_t bi1[4];
  int16_t bi2[2];
  int32_t bi4[3];
  uint8_t bu1[2];
  uint16_t bu2[1];
  uint32_t bu4[3], bvx[3];
  int32_t got = 0;
  ASSERT_EQ(Catch([&] {
              BlkFindBlock(rd.r, kAll, 0);
              // The reads have to follow the writes in type and count. Nothing in the text tells
              // hex from decimal: the word 10 is sixteen through U4 and ten through I4.
              BlkReadI1(rd.r, bi1, 4);
              BlkReadI2(rd.r, bi2, 2);
              BlkReadI4(rd.r, bi4, 3);
              BlkReadU1(rd.r, bu1, 2);
              BlkReadU2(rd.r, bu2, 1);
              BlkReadU4(rd.r, bu4, 3);
              CkptRecover(ValueSlot(rd.r, BLKREAD_SLOT_VX, bvx, 3, &got));
            }),
            0);
  EXPECT_EQ(0, memcmp(bi1, i1, sizeof i1));
  EXPECT_EQ(0, memcmp(bi2, i2, sizeof i2));
  EXPECT_EQ(0, memcmp(bi4, i4, sizeof i4));
  EXPECT_EQ(0, memcmp(bu1, u1, sizeof u1));
  EXPECT_EQ(0, memcmp(bu2, u2, sizeof u2));
  EXPECT_EQ(0, memcmp(bu4, u4, sizeof u4));
  EXPECT_EQ(0, memcmp(bvx, u4, sizeof u4));
}

// A xorshift generator that advances the caller's state and returns it. The state must not be 0,
// since 0 maps to itself. With a fixed seed the sequence repeats, so a failing case can be run
// again.
uint64_t Next(uint64_t *s) {
  *s ^= *s << 13;
  *s ^= *s >> 7;
  *s ^= *s << 17;
  return *s;
}

// The fewest significant digits with which "%.Ng" reads back to v (C library).
template <class T>
int FewestDigits(T v) {
  // Tries precisions upward and returns the first that reads back equal. 0.5 succeeds with one
  // digit, 123456789.0 needs nine.
  char buf[64];
  for (int p = 1; p < 17; p++) {
    snprintf(buf, sizeof buf, "%.*g", p, (double)v);
    // The comparison is made in the precision of T: a float is parsed with strtof, because going
    // through a double first could round twice and accept or refuse the wrong text.
    if ((sizeof(T) == 4 ? (T)strtof(buf, nullptr) : (T)strtod(buf, nullptr)) == v)
      return p;
  }
  // Needs no test, as 17 significant digits identify any finite double.
  return 17;
}

// The significant digits of a written number.
int SignificantDigits(const std::string &word) {
  // Drops the exponent, then keeps the digits alone, which removes the sign and the point, and
  // finally ignores zeros at both ends. "1.23456789e+08" gives 9, and "0.0100" gives 1.
  std::string digits;
  for (char c : word.substr(0, word.find('e')))
    if (c >= '0' && c <= '9')
      digits += c;
  size_t first = digits.find_first_not_of('0');
  // Zero has nothing but zeros. Counting it as one digit agrees with FewestDigits, which accepts
  // "-0" at precision 1.
  if (first == std::string::npos)
    return 1;
  return (int)(digits.find_last_not_of('0') - first + 1);
}

// Writes values with the text writer (one per line) and returns the words.
template <class T>
std::vector<std::string> WriteWords(const std::vector<T> &values) {
  // No block is open, so the lines have no indentation and each one is exactly the word of one
  // value.
  TextWriter m;
  EXPECT_EQ(Catch([&] {
              for (const T &v : values) {
                // Both branches are compiled for either T, hence the casts; the size selects the
                // one that runs.
                if (sizeof(T) == 4)
                  BlkWriteFP(m.w, (const float *)&v, 1);
                else
                  BlkWriteFP8(m.w, (const double *)&v, 1);
              }
            }),
            0);
  std::vector<std::string> words;
  std::string text = m.text();
  for (size_t at = 0; at < text.size();) {
    // Relies on every line ending in a line feed. Without the last one, find would return npos and
    // end + 1 would wrap to 0 and start over.
    size_t end = text.find('\n', at);
    words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

template <class T>
void CheckFloatingRoundTrip(const std::vector<T> &values) {
  // Checks the written words against the C library first, then puts every word and its "%g" text
  // into one document and reads that back with the block reader.
  std::vector<std::string> words = WriteWords(values);
  ASSERT_EQ(words.size(), values.size());
  std::string text;
  for (size_t i = 0; i < values.size(); i++) {
    T v = values[i];
    const std::string &w = words[i];
    // The C library reads the word back to the same value (in the C locale).
    T back = sizeof(T) == 4 ? (T)strtof(w.c_str(), nullptr) : (T)strtod(w.c_str(), nullptr);
    // Compared as bytes, because == would let 0.0 pass for -0.0.
    ASSERT_EQ(memcmp(&back, &v, sizeof v), 0) << w;
    // It has no more digits than needed, and it is the "%g" text wherever
    // that is exact with the fewest digits.
    int fewest = FewestDigits(v);
    // An upper bound and not an equality. At a power of two the neighbours below lie closer than
    // those above, so a shorter text can read back although the correctly rounded one of that
    // length does not.
    ASSERT_LE(SignificantDigits(w), fewest) << w;
    char old[32];
    snprintf(old, sizeof old, "%g", (double)v);
    bool oldExact = (sizeof(T) == 4 ? (T)strtof(old, nullptr) : (T)strtod(old, nullptr)) == v;
    // Where "%g" loses digits the two forms may differ: 123456789.0 gives 1.23457e+08, which reads
    // as another number, so the comparison is skipped.
    if (oldExact && SignificantDigits(old) == fewest) {
      ASSERT_EQ(w, old);
    }
    // The old six-digit form reads as the C library reads it.
    text += w + "\n" + old + "\n";
  }
  TextReader rd(text);
  // Two slots per value: the written word goes to 2 * i and the "%g" text to 2 * i + 1.
  std::vector<T> read(values.size() * 2);
  int32_t got = 0;
  // A single read takes the whole text. At top level a value read carries on over line ends until
  // it has its count.
  EXPECT_EQ(ValueSlot(rd.r, sizeof(T) == 4 ? BLKREAD_SLOT_FP : BLKREAD_SLOT_FP8, read.data(),
                      (int32_t)read.size(), &got),
            0);
  ASSERT_EQ(got, (int32_t)read.size());
  for (size_t i = 0; i < values.size(); i++) {
    T v = values[i];
    ASSERT_EQ(memcmp(&read[2 * i], &v, sizeof v), 0) << words[i];
    char old[32];
    snprintf(old, sizeof old, "%g", (double)v);
    T expected = sizeof(T) == 4 ? (T)strtof(old, nullptr) : (T)strtod(old, nullptr);
    ASSERT_EQ(memcmp(&read[2 * i + 1], &expected, sizeof v), 0) << old;
  }
}

TEST(BlkText, FloatingPointIsShortestAndExact) {
  // Picks the places where a conversion tends to slip: negative zero, the smallest and largest
  // values, the edge between normal and subnormal numbers, and 9007199254740993, which lies
  // halfway between two doubles.
  std::vector<double> d = {10,      0.5,     0.1,     -0.0,    1e-300,  5e-324, DBL_MAX,
                           DBL_MIN, 1e21,    123456789.0, 0.30000000000000004, 2.2250738585072009e-308,
                           1.7976931348623157e308, 9007199254740993.0, 1e23};
  // 7.038531e-26f: its shortest text read as a double and then rounded to
  // a float gives the next float up.
  std::vector<float> f = {10.0f, 0.5f, 0.1f, 0.1234567f, FLT_MAX, FLT_MIN, 1e-45f, 16777217.0f, -3.4e38f,
                          7.038531e-26f, -7.038531e-26f};
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  while (d.size() < 3000) {
    // Random bit patterns spread over the whole exponent range, which random numbers from an
    // interval would not. Infinities and NaNs are left out; the text form is tested here with
    // finite values.
    uint64_t bits = Next(&seed);
    double v;
    memcpy(&v, &bits, sizeof v);
    if (isfinite(v))
      d.push_back(v);
  }
  while (f.size() < 3000) {
    uint32_t bits = (uint32_t)Next(&seed);
    float v;
    memcpy(&v, &bits, sizeof v);
    if (isfinite(v))
      f.push_back(v);
  }
  CheckFloatingRoundTrip(d);
  CheckFloatingRoundTrip(f);
  // Six digits were what "%g" kept; the shortest form keeps what is needed.
  EXPECT_EQ(WriteWords(std::vector<float>{0.1234567f})[0], "0.1234567");
  // Nine digits are kept, and the layout is still the exponent form that "%g" would choose at its
  // default precision.
  EXPECT_EQ(WriteWords(std::vector<double>{123456789.0})[0], "1.23456789e+08");
}

// ---- Strings --------------------------------------------------------------

TEST(BlkText, StringsRoundTripWithEscapes) {
  std::string controls;
  // Starts at 1 because the writer is given a C string, which a 0 would end.
  for (int c = 1; c < 32; c++)
    controls += (char)c;
  std::string longText;
  // Long enough to show that a string is not split over lines, with a quote and a backslash well
  // inside it.
  for (int i = 0; i < 300; i++)
    longText += (char)('a' + i % 26);
  longText[100] = '"';
  longText[200] = '\\';
  const std::vector<std::string> strings = {
      "",
      "plain",
      "quote \" and backslash \\ and \\\" both",
      "tab\there",
      "line\nbreak\r\nand CR\r",
      "\\",
      "\\x41 is not an escape",
      "}\n{ scene\n}",
      controls,
      longText,
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
  };
  // Runs the same strings through both layouts, since the reader must find a string after the name
  // on the same line as well as on a line of its own.
  for (int32_t flags : {0, BLKOPEN_ONELINE}) {
    TextWriter m;
    ASSERT_EQ(Catch([&] {
                BlkWriteBlock(m.w, &kScene, 0);
                for (const std::string &s : strings) {
                  BlkWriteBlock(m.w, &kName, flags);
                  BlkWriteString(m.w, s.c_str());
                  BlkWriteEnd(m.w);
                }
                BlkWriteEnd(m.w);
              }),
              0);
    std::string text = m.text();
    // Every string stays on its own line and no code below 32 but the line feed is written.
    size_t lines = 0;
    for (char c : text) {
      lines += c == '\n';
      // The cast matters: where char is signed, the UTF-8 bytes of the last string would be
      // negative and fail the test.
      EXPECT_TRUE((unsigned char)c >= 32 || c == '\n') << (int)c;
    }
    // A normal block takes three lines and a one-line block takes one; scene adds its two. For the
    // 11 strings that makes 35 lines or 13.
    EXPECT_EQ(lines, strings.size() * (flags ? 1 : 3) + 2);
    EXPECT_NE(text.find("\"tab\\there\""), std::string::npos);
    EXPECT_NE(text.find("\"line\\nbreak\\r\\nand CR\\r\""), std::string::npos);
    EXPECT_NE(text.find("\\x01\\x02"), std::string::npos);

    TextReader rd(text);
    ASSERT_EQ(Catch([&] { BlkFindBlock(rd.r, kAll, 0); }), 0);
    for (size_t i = 0; i < strings.size(); i++) {
      uint32_t id = 0;
      ASSERT_EQ(Catch([&] { id = BlkFindBlock(rd.r, kOnlyName, 0); }), 0);
      ASSERT_EQ(id, kName.id);
      // Alternate the three ways of reading a whole string.
      std::string back;
      if (i % 3 == 0) {
        back = ReadDS(rd.r);
      } else if (i % 3 == 1) {
        DString ds;
        DStringInit(&ds);
        int32_t present = 0;
        EXPECT_EQ(Catch([&] { present = BlkReadStringDSx(rd.r, &ds); }), 0);
        // A result of 1 says that a string was there, which is how this call tells the empty
        // string from no string.
        EXPECT_EQ(present, 1);
        back.assign(DStringString(&ds), (size_t)DStringLength(&ds));
        DStringFree(&ds);
      } else {
        char buffer[512];
        int32_t length = 0;
        EXPECT_EQ(StringSlot(rd.r, buffer, sizeof buffer, 0, &length), 0);
        // The length includes the terminating null, so the string of a single backslash reports 2.
        EXPECT_EQ(length, (int32_t)strings[i].size() + 1);
        back = buffer;
      }
      EXPECT_EQ(back, strings[i]) << i;
      ASSERT_EQ(Catch([&] { BlkReadEnd(rd.r); }), 0);
    }
    // Preset to 1 so that the 0 must come from the search, which stops at the closing line of
    // scene.
    uint32_t none = 1;
    ASSERT_EQ(Catch([&] { none = BlkFindBlock(rd.r, kAll, 0); }), 0);
    EXPECT_EQ(none, 0u);
  }
}

TEST(BlkText, StringReadsCutUnquotedAndMissing) {
  TextReader rd(
      "{ item\n"
      "  \"0123456789\" 7\n"
      "  \"a\\qb\\x4g\\x\" \"\" 8 loose words \\\"here\n"
      "}\n");
  char buffer[16];
  int32_t length = -1, got = 0, value = 0;
  ASSERT_EQ(Catch([&] { BlkFindBlock(rd.r, kAll, 0); }), 0);
  // Cut to the buffer, with no status, and the rest of the string consumed.
  EXPECT_EQ(StringSlot(rd.r, buffer, 4, 0, &length), 0);
  // The length is what was stored, three characters and the null, not the ten characters of the
  // source. The 7 read next shows that the reader stands after the closing quote.
  EXPECT_EQ(length, 4);
  EXPECT_STREQ(buffer, "012");
  EXPECT_EQ(ValueSlot(rd.r, BLKREAD_SLOT_I4, &value, 1, &got), 0);
  EXPECT_EQ(value, 7);
  // Unknown escapes stand for their character; \x takes one or two digits.
  EXPECT_EQ(StringSlot(rd.r, buffer, sizeof buffer, 0, &length), 0);
  // Traced: \q gives q, \x4g stops at the g and gives code 4 followed by g, and \x with no digit
  // after it gives x.
  EXPECT_STREQ(buffer, "aqb\x04gx");
  // The empty string is a string; a number is none (result 1, nothing consumed).
  DString ds;
  DStringInit(&ds);
  int32_t present[2] = {-1, -1};
  EXPECT_EQ(Catch([&] {
              present[0] = BlkReadStringDSx(rd.r, &ds);
              present[1] = BlkReadStringDSx(rd.r, &ds);
            }),
            0);
  EXPECT_EQ(present[0], 1);
  EXPECT_EQ(present[1], 0);
  EXPECT_EQ(DStringLength(&ds), 0);
  DStringFree(&ds);
  // The word 8 is still unread here, since the failed string reads before it consumed nothing. The
  // integer read below then takes it.
  EXPECT_EQ(StringSlot(rd.r, buffer, sizeof buffer, 0, &length), 1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(ValueSlot(rd.r, BLKREAD_SLOT_I4, &value, 1, &got), 0);
  EXPECT_EQ(value, 8);
  // Flag 2: the rest of the line without quotes, escapes decoded, cut to the buffer.
  EXPECT_EQ(StringSlot(rd.r, buffer, sizeof buffer, BLKSTR_UNQUOTED, &length), 0);
  // Fifteen characters and the null fill the 16 bytes. The blank after the 8 is not part of the
  // string.
  EXPECT_STREQ(buffer, "loose words \"he");
  EXPECT_EQ(length, 16);
}

// ---- Reading rules --------------------------------------------------------

TEST(BlkText, FindSkipsWholeBlocksAndKeepsToBounds) {
  const std::string text =
      "}\r\n"                     // a top-level "}" is a one-line block named "}"
      "\r\n\r\n"
      "{ b\r\n"
      "  { a\r\n"
      "    { scene\r\n"
      "      1 2 } 3\r\n"       // a "}" inside a line ends nothing
      "    }\r\n"
      "  }\r\n"
      "  a 5\r\n"
      "}\r\n"
      "{ item\r\n"
      "  4 5 6\r\n"             // an unread value line is skipped as a block
      "  version 9 } trailing\r\n"
      "  mask\r\n"
      "}\r\n"
      "a\r\n";
  // Holds a as well, to prove that the search does not look inside b: both a blocks in there are
  // passed over and item is found first.
  const BlkDef items[] = {kItem, kA, {0, nullptr}};
  const BlkDef version[] = {kVersion, {0, nullptr}};
  uint32_t ids[6] = {};
  int32_t v = 0;
  int32_t values[5] = {};
  int32_t got = 0;
  KxResult shortRead = 0;
  TextReader rd(text);
  ASSERT_EQ(Catch([&] {
              ids[0] = BlkFindBlock(rd.r, items, 0);          // skips "}" and the whole of b
              // With this flag the search looks at one block and gives up if it does not match. It
              // still consumes that block, so the next search starts at the version line.
              ids[1] = BlkFindBlock(rd.r, version, BLKFIND_NEXTONLY); // skips "4 5 6" only
              ids[2] = BlkFindBlock(rd.r, version, 0);
              BlkReadI4(rd.r, &v, 1);
              // The 9 is already taken, so the next word is "}". It is no number, which ends an
              // exact read of five with none stored.
              shortRead = ValueSlot(rd.r, BLKREAD_SLOT_I4, values, 5, &got); // stops at "}"
              BlkReadEnd(rd.r);
              ids[3] = BlkFindBlock(rd.r, kAll, 0);           // mask
              // No block was left in between, so this searches inside mask, whose bounds are the
              // rest of its own line.
              ids[4] = BlkFindBlock(rd.r, kAll, 0);           // nothing inside a one-line block
              BlkReadEnd(rd.r);
              ids[5] = BlkFindBlock(rd.r, kAll, 0);           // the end of item
              BlkReadEnd(rd.r);
            }),
            0);
  EXPECT_EQ(ids[0], kItem.id);
  EXPECT_EQ(ids[1], 0u);
  EXPECT_EQ(ids[2], kVersion.id);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(shortRead, kTooFew); // "}" converts to nothing and is consumed
  EXPECT_EQ(got, 0);
  EXPECT_EQ(ids[3], kMask.id);
  EXPECT_EQ(ids[4], 0u);
  EXPECT_EQ(ids[5], 0u);
  uint32_t last = 0, end = 1;
  // The same calls at top level: the one-line a is found after item has been closed, then the
  // input ends.
  ASSERT_EQ(Catch([&] {
              last = BlkFindBlock(rd.r, kAll, 0);
              BlkReadEnd(rd.r);
              end = BlkFindBlock(rd.r, kAll, 0);
            }),
            0);
  EXPECT_EQ(last, kA.id);
  EXPECT_EQ(end, 0u);
  EXPECT_EQ(BlkReadDepth(rd.r), -1);

  // An empty list skips every remaining block.
  TextReader all(text);
  uint32_t id = 1;
  ASSERT_EQ(Catch([&] { id = BlkFindBlock(all.r, kNone, 0); }), 0);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(all.stream->left, 0u);
}

TEST(BlkText, ValueReadsConvertOrFailWithTooFew) {
  TextReader rd(
      "{ item\n"
      "  mask ff 1e3 7 8 9\n"
      "  a 1 2 3\n"
      "  b 1 x 2\n"
      "  version abc scene\n"
      "}\n");
  uint8_t u1 = 0;
  float f = 0;
  int32_t five[5] = {};
  int32_t got = 0;
  ASSERT_EQ(Catch([&] {
              BlkFindBlock(rd.r, kAll, 0);
              BlkFindBlock(rd.r, kAll, 0);
              // The type of the read sets the notation: ff is taken as hex for U1, and 1e3 as a
              // floating-point number for the next call.
              BlkReadU1(rd.r, &u1, 1);
              BlkReadFP(rd.r, &f, 1);
            }),
            0);
  EXPECT_EQ(u1, 255);
  EXPECT_EQ(f, 1000.0f);
  // Up-to reads return what there is and raise nothing.
  int32_t upTo = 0;
  // A negative count means at most that many. 7, 8 and 9 are left on the line, so the result is 3.
  ASSERT_EQ(Catch([&] { upTo = BlkReadI4(rd.r, five, -5); }), 0);
  EXPECT_EQ(upTo, 3);
  // An exact read of five from three stores three and fails.
  ASSERT_EQ(Catch([&] {
              BlkReadEnd(rd.r);
              BlkFindBlock(rd.r, kAll, 0);
            }),
            0);
  // The values converted before the shortage stay in the buffer. The reader also stays usable: the
  // block can be closed and the next one found.
  EXPECT_EQ(Catch([&] { BlkReadI4(rd.r, five, 5); }), kTooFew);
  EXPECT_EQ(std::vector<int32_t>(five, five + 3), (std::vector<int32_t>{1, 2, 3}));
  ASSERT_EQ(Catch([&] {
              BlkReadEnd(rd.r);
              BlkFindBlock(rd.r, kAll, 0);
            }),
            0);
  // A word that is no number ends the read and is consumed.
  EXPECT_EQ(ValueSlot(rd.r, BLKREAD_SLOT_I4, five, 3, &got), kTooFew);
  // 1 is stored and x stops the read. As x has been consumed, the following read starts at 2.
  EXPECT_EQ(got, 1);
  EXPECT_EQ(ValueSlot(rd.r, BLKREAD_SLOT_I4, five, 1, &got), 0);
  EXPECT_EQ(five[0], 2);
  // ID codes: a word matched by name, 0 when none matches, result 1 with no word.
  uint32_t ids[3] = {9, 9, 9};
  ASSERT_EQ(Catch([&] {
              BlkReadEnd(rd.r);
              BlkFindBlock(rd.r, kAll, 0);
              ids[0] = BlkReadIDCode(rd.r, kAll);
              ids[1] = BlkReadIDCode(rd.r, kAll);
            }),
            0);
  // abc is a word but matches no name, so it gives 0 and is consumed; otherwise the second call
  // could not reach scene.
  EXPECT_EQ(ids[0], 0u);
  EXPECT_EQ(ids[1], kScene.id);
  // The status separates this case from an unmatched word, since the id is 0 in both.
  EXPECT_EQ(XCOM_METHOD(rd.r, BLKREAD_SLOT_IDCODE, BlkReadIDCodeFunc)(rd.r, kAll, &ids[2]), 1);
  EXPECT_EQ(ids[2], 0u);
}

TEST(BlkText, DeepNestingFailsAndSkippingHasNoLimit) {
  std::string text;
  for (int i = 0; i < 200; i++)
    text += "{ a\n";
  for (int i = 0; i < 200; i++)
    text += "}\n";
  text += "b 1\n";
  DbCapture quiet(0);
  TextReader rd(text);
  int32_t entered = 0;
  EXPECT_EQ(Catch([&] {
              // The search inside each block finds the next one, so the loop goes one level deeper
              // each time and ends by the raise at the 49th.
              while (BlkFindBlock(rd.r, kAll, 0))
                entered++;
            }),
            kFailed);
  EXPECT_EQ(entered, BLK_MAX_DEPTH);

  TextReader skip(text);
  uint32_t id = 0;
  int32_t one = 0;
  ASSERT_EQ(Catch([&] {
              // The 200 nested blocks are passed over without being entered, so they do not count
              // against BLK_MAX_DEPTH.
              id = BlkFindBlock(skip.r, kOnlyB, 0);
              BlkReadI4(skip.r, &one, 1);
            }),
            0);
  EXPECT_EQ(id, kB.id);
  EXPECT_EQ(one, 1);
}

// ---- Encodings ------------------------------------------------------------

TEST(BlkText, ShiftJISStringsRoundTrip) {
  // 表, ソ and 能 end in the byte 0x5C, the backslash.
  const std::string utf8 = "\xE8\xA1\xA8\xE3\x82\xBD\xE8\x83\xBD \"x\"";
  // Python's own encoder supplies the expected bytes, so the conversion is not checked against
  // itself.
  std::vector<double> sjis = RunPythonOracle(
      "import sys\n"
      "s = sys.stdin.buffer.read().decode('utf-8')\n"
      "print(' '.join(str(b) for b in s.encode('shift_jis')))\n",
      utf8);
  ASSERT_FALSE(sjis.empty());
  std::string expected = "\"";
  for (double b : sjis) {
    // Escaping works on bytes after the conversion. A second byte of 0x5C therefore gets a
    // backslash in front like a real one, and the reader has to take the escapes out before it
    // converts.
    if (b == '\\' || b == '"')
      expected += '\\';
    expected += (char)(int)b;
  }
  expected += "\"\n";

  TextWriter m;
  // 2 stands for UTF-8 and 3 for Shift JIS, as the bytes on both sides show. The readers below set
  // the same pair the other way round.
  ASSERT_EQ(XCOM_METHOD(m.w, BLKWRITE_SLOT_ENCFROM, BlkWriteSetFunc)(m.w, 2), 0);
  ASSERT_EQ(XCOM_METHOD(m.w, BLKWRITE_SLOT_ENCTO, BlkWriteSetFunc)(m.w, 3), 0);
  ASSERT_EQ(Catch([&] { BlkWriteString(m.w, utf8.c_str()); }), 0);
  EXPECT_EQ(m.text(), expected);

  for (int way = 0; way < 2; way++) {
    TextReader rd(m.text());
    ASSERT_EQ(XCOM_METHOD(rd.r, BLKREAD_SLOT_ENCFROM, BlkReadSetFunc)(rd.r, 3), 0);
    ASSERT_EQ(XCOM_METHOD(rd.r, BLKREAD_SLOT_ENCTO, BlkReadSetFunc)(rd.r, 2), 0);
    if (way == 0) {
      EXPECT_EQ(ReadDS(rd.r), utf8);
    } else {
      char buffer[64];
      int32_t length = 0;
      EXPECT_EQ(StringSlot(rd.r, buffer, sizeof buffer, 0, &length), 0);
      EXPECT_EQ(std::string(buffer), utf8);
      // Counts the converted bytes: 13 in UTF-8 and the null, although the text holds fewer for
      // the three characters.
      EXPECT_EQ(length, (int32_t)utf8.size() + 1);
    }
  }
}

// ---- Random documents -----------------------------------------------------

struct Item {
  int kind; // 0..7 the array slots I1..FP8, 8 a string, 9 an ID code
  // Raw values for kinds 0 to 7, in the byte order of the machine, so that they can be handed to a
  // slot and compared with memcmp.
  std::vector<uint8_t> bytes;
  // Filled for kind 8 alone. An ID code stores nothing, because the name of the enclosing block is
  // written for it.
  std::string text;
};

// Items come before children, and a one-line node has no children. The writer refuses anything
// else, so a tree that broke this would not read back.
struct Node {
  int def;
  bool oneLine;
  std::vector<Item> items;
  std::vector<Node> children;
};

// Element width in bytes for kinds 0 to 7. The order must match the run of slots that starts at
// I1, because the kind is added to the first slot number.
const int kWidth[] = {1, 2, 4, 1, 2, 4, 4, 8};

Node RandomNode(uint64_t *seed, int depth) {
  Node n;
  n.def = (int)(Next(seed) % 8);
  // Top-level nodes are kept as normal blocks so that they can hold children.
  n.oneLine = depth > 0 && Next(seed) % 3 == 0;
  int items = (int)(Next(seed) % 4);
  for (int i = 0; i < items; i++) {
    Item it;
    it.kind = (int)(Next(seed) % 10);
    if (it.kind < 8) {
      int count = 1 + (int)(Next(seed) % 5);
      // Grows until there are 1 to 5 whole values. The continue statements draw again for an
      // infinity or a NaN. Five doubles make 40 bytes, which fits the 64-byte buffer in CheckNode.
      while ((int)it.bytes.size() < count * kWidth[it.kind]) {
        uint64_t bits = Next(seed);
        if (it.kind == 6) {
          float f;
          memcpy(&f, &bits, 4);
          if (!isfinite(f))
            continue;
        }
        if (it.kind == 7) {
          double d;
          memcpy(&d, &bits, 8);
          if (!isfinite(d))
            continue;
        }
        // Takes the leading bytes of bits in memory, the same ones that were just tested as a
        // float or a double.
        it.bytes.insert(it.bytes.end(), (uint8_t *)&bits, (uint8_t *)&bits + kWidth[it.kind]);
      }
    } else if (it.kind == 8) {
      int length = (int)(Next(seed) % 200);
      // Codes run from 1 to 255, so no null cuts the string short. With at most 199 characters it
      // fits the 256-byte buffer used to read it back.
      for (int c = 0; c < length; c++)
        it.text += (char)(1 + Next(seed) % 255);
    }
    n.items.push_back(it);
  }
  // Stops the recursion at seven levels, well below BLK_MAX_DEPTH, so that writing a random
  // document does not fail on depth.
  if (!n.oneLine && depth < 6) {
    int children = (int)(Next(seed) % 4);
    for (int c = 0; c < children; c++)
      n.children.push_back(RandomNode(seed, depth + 1));
  }
  return n;
}

void WriteNode(BlkWrite w, const Node &n) {
  BlkWriteBlock(w, &kAll[n.def], n.oneLine ? BLKOPEN_ONELINE : 0);
  for (const Item &it : n.items) {
    if (it.kind < 8) {
      int32_t count = (int32_t)it.bytes.size() / kWidth[it.kind];
      // The kind selects the slot by offset from the first one. CkptRecover turns a failing status
      // into a raise, which the Catch in the test reports.
      CkptRecover(XCOM_METHOD(w, BLKWRITE_SLOT_I1 + it.kind, BlkWriteValuesFunc)(w, it.bytes.data(), count));
    } else if (it.kind == 8) {
      BlkWriteString(w, it.text.c_str());
    } else {
      BlkWriteIDCode(w, &kAll[n.def]);
    }
  }
  for (const Node &c : n.children)
    WriteNode(w, c);
  BlkWriteEnd(w);
}

// Reads n back, counting mismatches.
void CheckNode(BlkRead r, const Node &n, int *mismatches) {
  if (BlkFindBlock(r, kAll, 0) != kAll[n.def].id) {
    ++*mismatches;
    // After a wrong block the reader's position says nothing about n, so the subtree counts as one
    // mismatch and is not read.
    return;
  }
  for (const Item &it : n.items) {
    if (it.kind < 8) {
      uint8_t back[64];
      int32_t count = (int32_t)it.bytes.size() / kWidth[it.kind];
      int32_t got = 0;
      CkptRecover(XCOM_METHOD(r, BLKREAD_SLOT_I1 + it.kind, BlkReadValuesFunc)(r, back, count, &got));
      *mismatches += memcmp(back, it.bytes.data(), it.bytes.size()) != 0;
    } else if (it.kind == 8) {
      char back[256];
      int32_t length = BlkReadString(r, back, sizeof back, 0);
      *mismatches += length != (int32_t)it.text.size() + 1 || it.text != back;
    } else {
      *mismatches += BlkReadIDCode(r, kAll) != kAll[n.def].id;
    }
  }
  // Recurses in the order of writing. Afterwards one more search must return 0, which proves that
  // the block holds nothing beyond its children.
  for (const Node &c : n.children)
    CheckNode(r, c, mismatches);
  *mismatches += BlkFindBlock(r, kAll, 0) != 0;
  BlkReadEnd(r);
}

// Reads whatever is there, every kind of value in turn, within a budget of steps.
void Walk(BlkRead r, uint64_t *seed, int *budget) {
  // The budget is shared by all levels through the pointer, so it limits the total number of
  // blocks visited and not the number per level.
  while (--*budget > 0) {
    if (!BlkFindBlock(r, kAll, (int32_t)(Next(seed) % 2)))
      return;
    uint8_t values[64];
    char text[40];
    DString ds;
    switch (Next(seed) % 5) {
    // The negative counts make these reads that do not fail on a shortage. At most 7 values are
    // asked for, which is 28 bytes here and 56 for doubles, within the 64.
    case 0: BlkReadI4(r, (int32_t *)values, -(int32_t)(Next(seed) % 8)); break;
    case 1: BlkReadFP8(r, (double *)values, -(int32_t)(Next(seed) % 8)); break;
    // The capacity runs from 1 to 40, the size of text, and the flags take every value from 0 to
    // 7.
    case 2: BlkReadString(r, text, 1 + (int32_t)(Next(seed) % 40), (int32_t)(Next(seed) % 8)); break;
    case 3:
      DStringInit(&ds);
      // A raise would leave this function without passing the DStringFree below. The branch runs
      // in that case: it frees ds and passes the raise on. CkptEnd closes the frame before the
      // normal free.
      if (CKPT_BEGIN()) {
        DStringFree(&ds);
        CkptPropagate();
      }
      BlkReadStringDS(r, &ds);
      CkptEnd();
      DStringFree(&ds);
      break;
    default: BlkReadIDCode(r, kAll); break;
    }
    // Walks the children of the block just entered, after its values. The depth limit of the
    // reader also limits this recursion, as the search raises when it is reached.
    Walk(r, seed, budget);
    BlkReadEnd(r);
  }
}

TEST(BlkText, RandomDocumentsRoundTripAndMutationsFailCleanly) {
  uint64_t seed = 12345;
  std::vector<std::string> documents;
  for (int doc = 0; doc < 40; doc++) {
    std::vector<Node> top;
    for (int i = 0; i < 3; i++)
      top.push_back(RandomNode(&seed, 0));
    TextWriter m;
    ASSERT_EQ(Catch([&] {
                for (const Node &n : top)
                  WriteNode(m.w, n);
              }),
              0);
    documents.push_back(m.text());
    TextReader rd(m.text());
    int mismatches = 0;
    ASSERT_EQ(Catch([&] {
                for (const Node &n : top)
                  CheckNode(rd.r, n, &mismatches);
                // Nothing may follow the last top-level block, and no input may be left over after
                // this search.
                mismatches += BlkFindBlock(rd.r, kAll, 0) != 0;
              }),
              0)
        << m.text();
    EXPECT_EQ(mismatches, 0) << m.text();
    EXPECT_EQ(rd.stream->left, 0u);
  }

  DbCapture quiet(0);
  // The characters that carry structure, quoting or numbers, where a change is most likely to
  // matter. sizeof is used for the count because one of them is a null.
  const char specials[] = {'{', '}', '"', '\\', '\n', '\r', ' ', '\0', 'x', '9'};
  for (int round = 0; round < 400; round++) {
    std::string text = documents[round % documents.size()];
    int edits = 1 + (int)(Next(&seed) % 6);
    // Stops when an edit has emptied the text, since the remainder by a size of 0 below would be
    // undefined.
    for (int e = 0; e < edits && !text.empty(); e++) {
      size_t at = Next(&seed) % text.size();
      switch (Next(&seed) % 4) {
      case 0: text[at] = specials[Next(&seed) % sizeof specials]; break;
      case 1: text.insert(at, 1, specials[Next(&seed) % sizeof specials]); break;
      // May ask for more characters than remain; erase then stops at the end of the text.
      case 2: text.erase(at, 1 + Next(&seed) % 20); break;
      default: text.resize(at); break;
      }
    }
    TextReader rd(text);
    int budget = 100000;
    // A copy, so that the number of steps the reader takes does not influence which edits the
    // later rounds make.
    uint64_t walkSeed = seed;
    KxResult rc = Catch([&] {
      while (budget > 0 && rd.stream->left > 0) {
        Walk(rd.r, &walkSeed, &budget);
        if (BlkReadDepth(rd.r) >= 0 || rd.stream->left == 0)
          break;
        if (!BlkFindBlock(rd.r, kNone, 0)) // drop what no block holds
          break;
      }
    });
    // Damaged text may read through, exceed the depth limit or run short of values. Any other
    // status fails the test.
    EXPECT_TRUE(rc == 0 || rc == kFailed || rc == kTooFew) << std::hex << rc;
    // A budget used up would mean that the walk did not get to the end of the input within its
    // steps, for instance because a search kept returning without consuming anything.
    EXPECT_GT(budget, 0) << text;
  }
}

// ---- Allocation failures --------------------------------------------------

void TextUnderAllocationFailures(void *) {
  StrmWrite *s = MemStrmWriteCreate(0);
  if (!s)
    CkptRecover(KXe_OUTOFMEMORY);
  // Armed right after the null check, before the next call that can raise. Nothing below destroys
  // the stream, so the armed call is what releases it on success as well. The writer and the
  // reader follow the same pattern.
  CkptArm1(1, Arm1<StrmWrite *, StrmWriteDestroy>, s);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_TEXT);
  if (!w)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Arm1<BlkWrite, BlkWriteDestroy>, w);
  CkptRecover(XCOM_METHOD(w, BLKWRITE_SLOT_ENCFROM, BlkWriteSetFunc)(w, 2));
  BlkWriteBlock(w, &kScene, 0);
  for (int i = 0; i < 50; i++) {
    BlkWriteBlock(w, &kName, BLKOPEN_ONELINE);
    // Has 76 characters, so it counts in the check for more than 50 further down.
    BlkWriteString(w, "a string long enough to need more than one stream block, written fifty times");
    BlkWriteEnd(w);
  }
  BlkWriteEnd(w);

  StrmRead *in = MemStrmReadCreate(s->data, s->size, MEMSTRM_COPY);
  if (!in)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Arm1<StrmRead *, StrmReadDestroy>, in);
  BlkRead r = BlkReadCreate(in, BLK_FORM_TEXT);
  if (!r)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Arm1<BlkRead, BlkReadDestroy>, r);
  CkptRecover(XCOM_METHOD(r, BLKREAD_SLOT_ENCTO, BlkReadSetFunc)(r, 2));
  DString ds;
  DStringInit(&ds);
  CkptArm1(0, DStringFreeArm, &ds); // ds lives in this function: freed below when all goes well
  // Enters scene, so that the loop below runs over its name blocks and ends at the closing line.
  BlkFindBlock(r, kAll, 0);
  int strings = 0;
  while (BlkFindBlock(r, kAll, 0)) {
    BlkReadStringDS(r, &ds);
    strings += DStringLength(&ds) > 50;
    BlkReadEnd(r);
  }
  DStringFree(&ds);
  // A lost or shortened string is turned into a failure, so a run in which some error went
  // unreported does not pass for a success.
  if (strings != 50)
    CkptRecover(KXe_FAILED);
}

TEST(BlkText, AllocationFailuresReleaseEverything) {
  DbCapture quiet(0);
  // The scratch pool keeps the buffers it hands out: let it grow first.
  ASSERT_EQ(RunInCkptFrame(TextUnderAllocationFailures, nullptr), 0);
  EXPECT_GT(SweepAllocationFailures(TextUnderAllocationFailures, nullptr), 0);
}

}  // namespace
