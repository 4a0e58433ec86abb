// Block readers and writers in the binary form: byte layout, reading rules,
// strings, vertex indices, size modes, nesting limits and malformed input.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <brevik/blk.h>
#include <brevik/iff.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"

namespace {

// Tests compare with this exact code, so a failure of another kind, such as running out of memory,
// does not pass for a refused read or write.
constexpr KxResult kFailed = (KxResult)0x84000001u;

::testing::Environment *const gEnv = AddStartedEnvironment(StreamStartup, StreamShutdown, true);

// Packs the characters with the first in the top byte, so "IMAG" becomes 0x494D4147 and is stored
// in reading order by a big-endian stream. The array type demands exactly four characters plus the
// terminator, which is why short identifiers are padded with spaces; a name of another length does
// not compile.
constexpr uint32_t Id(const char (&s)[5]) {
  return ((uint32_t)(uint8_t)s[0] << 24) | ((uint32_t)(uint8_t)s[1] << 16) |
         ((uint32_t)(uint8_t)s[2] << 8) | (uint32_t)(uint8_t)s[3];
}

const BlkDef kIMAG = {Id("IMAG"), "imag"};
const BlkDef kNEST = {Id("NEST"), "nest"};
const BlkDef kU1 = {Id("U1  "), "u1"};
const BlkDef kI1 = {Id("I1  "), "i1"};
const BlkDef kU2 = {Id("U2  "), "u2"};
const BlkDef kI2 = {Id("I2  "), "i2"};
const BlkDef kU4 = {Id("U4  "), "u4"};
const BlkDef kI4 = {Id("I4  "), "i4"};
const BlkDef kFP = {Id("FP  "), "fp"};
const BlkDef kFP8 = {Id("FP8 "), "fp8"};
const BlkDef kSTR = {Id("STR "), "str"};
const BlkDef kVX = {Id("VX  "), "vx"};
// The entry with identifier 0 ends the list, since BlkFindBlock takes no count. Zero is also what
// it returns when it finds nothing, so no real block can use that identifier.
const BlkDef kAll[] = {kIMAG, kNEST, kU1, kI1, kU2, kI2, kU4, kI4, kFP, kFP8, kSTR, kVX, {0, nullptr}};

// Copies the bytes out, so the result stays valid after the stream is destroyed. A stream whose
// data pointer is null gives an empty vector.
std::vector<uint8_t> Bytes(const StrmWrite *s) {
  const uint8_t *p = static_cast<const uint8_t *>(s->data);
  return p ? std::vector<uint8_t>(p, p + s->size) : std::vector<uint8_t>();
}

// A big-endian memory writer with a binary block writer over it.
struct MemWriter {
  // The order of the two members matters: initialisers run in declaration order, and w is created
  // over stream. The destructor goes the other way, so the block writer never outlives the stream
  // it writes to.
  StrmWrite *stream = MemStrmWriteCreate(0);
  BlkWrite w = BlkWriteCreate(stream, 0);
  ~MemWriter() {
    BlkWriteDestroy(w);
    StrmWriteDestroy(stream);
  }
  std::vector<uint8_t> bytes() const { return Bytes(stream); }
};

// A binary block reader over a copy of bytes.
struct MemReader {
  // The stream must stay declared before r, which is built from it. The bytes are copied, so
  // callers may pass a temporary such as m.bytes() that is gone before the first read.
  StrmRead *stream;
  BlkRead r;
  explicit MemReader(const std::vector<uint8_t> &bytes, int32_t sizeMode = 0)
      : stream(MemStrmReadCreate(bytes.data(), bytes.size(), MEMSTRM_COPY)),
        r(BlkReadCreate(stream, 0)) {
    if (sizeMode)
      XCOM_METHOD(r, BLKREAD_SLOT_SIZEMODE, BlkReadSetFunc)(r, sizeMode);
  }
  ~MemReader() {
    BlkReadDestroy(r);
    StrmReadDestroy(stream);
  }
};

// Calls the string slot directly. It hands back the status and the length, where a cut string or
// an unfinished piece shows up as a nonzero status without a raise.
KxResult ReadStringSlot(BlkRead r, char *buffer, int32_t capacity, int32_t flags, int32_t *length) {
  return XCOM_METHOD(r, BLKREAD_SLOT_STRING, BlkReadStringFunc)(r, buffer, capacity, flags, length);
}

// ---- Layout ---------------------------------------------------------------

TEST(BlkBinary, LayoutOfTheDocumentedExample) {
  // A block holding the U2 value 1 and the string "ab".
  auto write = [](BlkWrite w) {
    uint16_t one = 1;
    BlkWriteBlock(w, &kIMAG, 0);
    BlkWriteU2(w, &one, 1);
    BlkWriteString(w, "ab");
    EXPECT_EQ(BlkWriteEnd(w), 0);
  };
  MemWriter m;
  ASSERT_EQ(Catch([&] { write(m.w); }), 0);
  // Four identifier bytes, a two-byte size of 6, then the value 00 01 and "ab". The string ends in
  // two zeros, its terminator and one more that brings its four bytes of text and terminator to an
  // even count.
  EXPECT_EQ(m.bytes(), (std::vector<uint8_t>{0x49, 0x4D, 0x41, 0x47, 0x00, 0x06, 0x00, 0x01, 0x61, 0x62,
                                               0x00, 0x00}));

  StrmWrite *s = MemStrmWriteCreate(0);
  IFFW *iff = IFFWCreate(s);
  ASSERT_EQ(Catch([&] { write(IFFToBlockWrite(iff)); }), 0);
  // The same calls through an IFFW give the same contents; only the size field grows to four
  // bytes, because the block is at the outermost level.
  EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{0x49, 0x4D, 0x41, 0x47, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01,
                                            0x61, 0x62, 0x00, 0x00}));
  // Only the IFFW is destroyed here: the block writer obtained from it belongs to it and gets no
  // destroy call of its own.
  IFFWDestroy(iff);
  StrmWriteDestroy(s);
}

TEST(BlkBinary, StringsAndIndicesTakeTheirDocumentedBytes) {
  MemWriter m;
  // Values on both sides of each change in the encoding. Up to 0xFEFF an index takes two bytes;
  // from 0xFF00 it takes four, FF then the 24-bit value, so 0x10000 is stored as FF 01 00 00.
  const uint32_t vx[] = {0xFEFF, 0xFF00, 0x10000, 0xFFFFFF};
  ASSERT_EQ(Catch([&] {
              BlkWriteBlock(m.w, &kSTR, 0);
              BlkWriteString(m.w, "abc");
              BlkWriteString(m.w, "abcd");
              BlkWriteString(m.w, "");
              BlkWriteString(m.w, nullptr);
              BlkWriteEnd(m.w);
              BlkWriteBlock(m.w, &kVX, 0);
              XCOM_METHOD(m.w, BLKWRITE_SLOT_VX, BlkWriteValuesFunc)(m.w, vx, 4);
              BlkWriteEnd(m.w);
            }),
            0);
  std::vector<uint8_t> b = m.bytes();
  // The six header bytes are skipped. The strings take 4 + 6 + 2 + 2 = 14 bytes, and a null
  // pointer is written exactly like an empty string.
  std::vector<uint8_t> strings(b.begin() + 6, b.begin() + 6 + 14);
  EXPECT_EQ(strings, (std::vector<uint8_t>{'a', 'b', 'c', 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 0, 0}));
  // The string block ends at 6 + 14 = 20 and the next header takes six bytes, so the indices start
  // at 26.
  std::vector<uint8_t> indices(b.begin() + 26, b.end());
  EXPECT_EQ(indices, (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x01, 0x00, 0x00,
                                           0xFF, 0xFF, 0xFF, 0xFF}));

  MemReader rd(b);
  uint32_t back[4] = {};
  int32_t got = 0;
  ASSERT_EQ(Catch([&] {
              // The string block is opened and left unread; ending it has to move past all of its
              // data for the next find to reach the index block.
              BlkFindBlock(rd.r, kAll, 0);
              BlkReadEnd(rd.r);
              ASSERT_EQ(BlkFindBlock(rd.r, kAll, 0), kVX.id);
              EXPECT_EQ(XCOM_METHOD(rd.r, BLKREAD_SLOT_VX, BlkReadValuesFunc)(rd.r, back, 4, &got), 0);
            }),
            0);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(std::vector<uint32_t>(back, back + 4), std::vector<uint32_t>(vx, vx + 4));
}

TEST(BlkBinary, OddBlockIsPaddedAndEndSkipsThePad) {
  MemWriter m;
  const uint8_t three[] = {1, 2, 3};
  const uint32_t after = 0xA1B2C3D4;
  ASSERT_EQ(Catch([&] {
              BlkWriteBlock(m.w, &kNEST, 0);
              BlkWriteBlock(m.w, &kU1, 0);
              BlkWriteU1(m.w, three, 3);
              BlkWriteEnd(m.w);
              BlkWriteBlock(m.w, &kU4, 0);
              BlkWriteU4(m.w, &after, 1);
              BlkWriteEnd(m.w);
              BlkWriteEnd(m.w);
            }),
            0);
  std::vector<uint8_t> b = m.bytes();
  // NEST size: U1 block 6+3+1, U4 block 6+4.
  ASSERT_EQ(b.size(), 6u + 10u + 10u);
  EXPECT_EQ(b[4] << 8 | b[5], 20);
  // The stored size leaves the pad out, while the size of the enclosing NEST counts it. U1 data
  // lies at offsets 12 to 14, so the pad is byte 15.
  EXPECT_EQ(b[10] << 8 | b[11], 3);
  EXPECT_EQ(b[15], 0);  // pad

  MemReader rd(b);
  uint8_t one;
  uint32_t value = 0;
  ASSERT_EQ(Catch([&] {
              BlkFindBlock(rd.r, kAll, 0);
              BlkFindBlock(rd.r, kAll, 0);
              // Takes one byte of three on purpose. The end that follows must pass the two unread
              // bytes and the pad to land on the U4 header at offset 16.
              BlkReadU1(rd.r, &one, 1);
              BlkReadEnd(rd.r);
              EXPECT_EQ(BlkFindBlock(rd.r, kAll, 0), kU4.id);
              BlkReadU4(rd.r, &value, 1);
            }),
            0);
  EXPECT_EQ(value, after);
}

// ---- Reading rules --------------------------------------------------------

// A sub-block may end in its parent's pad byte: the parent's bytes left
// count the pad (sox writes IFF FORM sizes that way).
TEST(BlkBinary, SubBlockMayEndInTheParentsPadByte) {
  // The outer size is 9, which the inner header (6) and its three bytes use up. The inner block is
  // odd and needs a pad of its own, and the only byte left for it is the outer block's pad, so one
  // zero serves both.
  const std::vector<uint8_t> b = {0x49, 0x4D, 0x41, 0x47, 0x00, 0x09, 0x41, 0x41,
                                  0x41, 0x41, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00};
  const BlkDef defs[] = {kIMAG, {Id("AAAA"), "aaaa"}, {0, nullptr}};
  MemReader rd(b);
  uint8_t three[3] = {};
  uint32_t outer = 0, inner = 0, after = 1, top = 1;
  ASSERT_EQ(Catch([&] {
              outer = BlkFindBlock(rd.r, defs, 0);
              inner = BlkFindBlock(rd.r, defs, 0);
              BlkReadU1(rd.r, three, 3);
              BlkReadEnd(rd.r);
              after = BlkFindBlock(rd.r, defs, 0);
              BlkReadEnd(rd.r);
              top = BlkFindBlock(rd.r, defs, 0);
            }),
            0);
  EXPECT_EQ(outer, kIMAG.id);
  EXPECT_EQ(inner, Id("AAAA"));
  EXPECT_EQ(three[2], 3);
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(top, 0u);
  EXPECT_EQ(rd.stream->left, 0u);

  // One byte more than the padded parent holds is still an overrun.
  std::vector<uint8_t> over = b;
  // Five inner bytes need 6 + 5 = 11, but the padded parent holds 10. The two bytes appended next
  // keep the stream itself long enough, so it is the parent's limit that must cause the failure.
  over[11] = 0x05;
  over.insert(over.end(), {0x00, 0x00});
  MemReader bad(over);
  DbCapture quiet(0);
  EXPECT_EQ(Catch([&] {
              BlkFindBlock(bad.r, defs, 0);
              BlkFindBlock(bad.r, defs, 0);
            }),
            kFailed);
}

TEST(BlkBinary, ExactReadsFailPastTheBlockAndUpToReadsStop) {
  MemWriter m;
  const uint32_t v[] = {7, 8, 9};
  ASSERT_EQ(Catch([&] {
              BlkWriteBlock(m.w, &kU4, 0);
              BlkWriteU4(m.w, v, 3);
              BlkWriteEnd(m.w);
            }),
            0);
  MemReader rd(m.bytes());
  uint32_t out[4];
  EXPECT_EQ(Catch([&] { BlkFindBlock(rd.r, kAll, 0); }), 0);
  // The block holds three values, so an exact read of four raises. It must also consume nothing:
  // the next read still gets all three.
  EXPECT_EQ(Catch([&] { BlkReadU4(rd.r, out, 4); }), kFailed);
  int32_t got = -1;
  // A negative count means "up to that many": -4 returns the three values that are there and does
  // not raise.
  EXPECT_EQ(Catch([&] { got = BlkReadU4(rd.r, out, -4); }), 0);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(out[2], 9u);
  int32_t more = -1;
  // With nothing left, the slot answers an up-to read with status 1 and a count of 0, which is how
  // a loop can tell the end of a block from a failure.
  EXPECT_EQ(XCOM_METHOD(rd.r, BLKREAD_SLOT_U4, BlkReadValuesFunc)(rd.r, out, -1, &more), 1);
  EXPECT_EQ(more, 0);
}

TEST(BlkBinary, FindSkipsBlocksNotListedAndFlagOneStopsAtTheFirst) {
  MemWriter m;
  const uint8_t x = 5;
  ASSERT_EQ(Catch([&] {
              for (const BlkDef *d : {&kU1, &kI1, &kU1}) {
                BlkWriteBlock(m.w, d, 0);
                BlkWriteU1(m.w, &x, 1);
                BlkWriteEnd(m.w);
              }
            }),
            0);
  const BlkDef onlyI1[] = {kI1, {0, nullptr}};
  const BlkDef none[] = {{0, nullptr}};
  {
    MemReader rd(m.bytes());
    ASSERT_EQ(Catch([&] {
                EXPECT_EQ(BlkFindBlock(rd.r, onlyI1, 0), kI1.id);
                // The depth counts from zero: 0 means one block is open, and -1 means none.
                EXPECT_EQ(BlkReadDepth(rd.r), 0);
                BlkReadEnd(rd.r);
                // The last block is an unlisted U1, so the find skips it, runs into the end of the
                // stream and returns 0 without opening anything.
                EXPECT_EQ(BlkFindBlock(rd.r, onlyI1, 0), 0u);
                EXPECT_EQ(BlkReadDepth(rd.r), -1);
              }),
              0);
  }
  {
    MemReader rd(m.bytes());
    ASSERT_EQ(Catch([&] {
                // With the flag, a call looks at one block only. The first call meets U1, skips it
                // and returns 0, which is why the second call, with the same list, finds I1.
                EXPECT_EQ(BlkFindBlock(rd.r, onlyI1, BLKFIND_NEXTONLY), 0u);
                EXPECT_EQ(BlkFindBlock(rd.r, onlyI1, BLKFIND_NEXTONLY), kI1.id);
                BlkReadEnd(rd.r);
                // An empty list matches nothing, so without the flag the find skips every
                // remaining block and leaves the stream at its end.
                EXPECT_EQ(BlkFindBlock(rd.r, none, 0), 0u);
                EXPECT_EQ(rd.stream->left, 0u);
              }),
              0);
  }
  // End with no block open does nothing.
  MemReader rd(m.bytes());
  EXPECT_EQ(BlkReadEnd(rd.r), 0);
  EXPECT_EQ(BlkReadDepth(rd.r), -1);
}

TEST(BlkBinary, FloatsReadWithNonFiniteValuesZeroed) {
  MemWriter m;
  const float f[] = {1.5f, INFINITY, NAN, -0.25f};
  const double d[] = {NAN, 1e300};
  ASSERT_EQ(Catch([&] {
              BlkWriteBlock(m.w, &kFP, 0);
              BlkWriteFP(m.w, f, 4);
              // Doubles go into the block opened as FP: the identifier does not restrict which
              // value types are written to a block or read from it, so the reader must ask for the
              // same types in the same order.
              BlkWriteFP8(m.w, d, 2);
              BlkWriteEnd(m.w);
            }),
            0);
  MemReader rd(m.bytes());
  float fo[4];
  double dout[2];
  ASSERT_EQ(Catch([&] {
              BlkFindBlock(rd.r, kAll, 0);
              BlkReadFP(rd.r, fo, 4);
              BlkReadFP8(rd.r, dout, 2);
            }),
            0);
  EXPECT_EQ(fo[0], 1.5f);
  EXPECT_EQ(fo[1], 0.0f);
  EXPECT_EQ(fo[2], 0.0f);
  EXPECT_EQ(fo[3], -0.25f);
  EXPECT_TRUE(isnan(dout[0]));  // doubles are read as they are
  EXPECT_EQ(dout[1], 1e300);
}

TEST(BlkBinary, IdentifierCodes) {
  MemWriter m;
  ASSERT_EQ(Catch([&] {
              BlkWriteBlock(m.w, &kU4, 0);
              BlkWriteIDCode(m.w, &kSTR);
              BlkWriteIDCode(m.w, &kIMAG);
              BlkWriteEnd(m.w);
            }),
            0);
  // kVX stands first but is not in the stream, so getting kSTR back shows that the code was
  // matched against the list and not taken from its first entry.
  const BlkDef list[] = {kVX, kSTR, {0, nullptr}};
  MemReader rd(m.bytes());
  uint32_t first = 0, second = 1, third = 1;
  ASSERT_EQ(Catch([&] {
              BlkFindBlock(rd.r, kAll, 0);
              first = BlkReadIDCode(rd.r, list);
              second = BlkReadIDCode(rd.r, list);  // IMAG is not listed
            }),
            0);
  EXPECT_EQ(first, kSTR.id);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(Catch([&] { third = BlkReadIDCode(rd.r, list); }), kFailed);  // the block is exhausted
}

// ---- Strings --------------------------------------------------------------

std::vector<uint8_t> StringBlock(const std::vector<const char *> &texts) {
  MemWriter m;
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function has
  // to return the bytes.
  EXPECT_EQ(Catch([&] {
              BlkWriteBlock(m.w, &kSTR, 0);
              for (const char *t : texts)
                BlkWriteString(m.w, t);
              // A known number behind the strings. Reading it back correctly shows that a cut,
              // skipped or padded string left the reader exactly at the next value.
              uint32_t mark = 0xCAFEF00D;
              BlkWriteU4(m.w, &mark, 1);
              BlkWriteEnd(m.w);
            }),
            0);
  return m.bytes();
}

TEST(BlkBinary, StringsAreCutWithinTheBufferAndAlwaysTerminated) {
  struct Case {
    const char *stored;
    int32_t capacity;
    const char *expect;
    // The length counts the terminator: "abc" in a buffer of 4 gives 4, and an empty string gives
    // 1. For a cut string it equals the capacity.
    int32_t length;
    KxResult status;
  } cases[] = {
      {"abcdefgh", 4, "abc", 4, 0x400001B},  // cut, the next value follows the string
      {"abcdefghij", 4, "abc", 4, 0x400001B},
      {"abc", 3, "ab", 3, 0x400001B},  // would fill the buffer exactly: still terminated
      {"abc", 4, "abc", 4, 0},
      {"", 1, "", 1, 0},
      {"abc", 1, "", 1, 0x400001B},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stored);
    SCOPED_TRACE(c.capacity);
    MemReader rd(StringBlock({c.stored}));
    char buffer[16];
    // Fills the buffer with a character that no case contains, so a write past the given capacity
    // shows up at buffer[capacity].
    memset(buffer, 'X', sizeof buffer);
    int32_t length = -1;
    uint32_t mark = 0;
    KxResult status = -1;
    ASSERT_EQ(Catch([&] {
                BlkFindBlock(rd.r, kAll, 0);
                // For "abcdefgh" and capacity 4 this stores "abc" and a terminator, reports 4, and
                // passes over the remaining letters and the padding, so the mark can be read next.
                status = ReadStringSlot(rd.r, buffer, c.capacity, 0, &length);
                BlkReadU4(rd.r, &mark, 1);
              }),
              0);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(length, c.length);
    EXPECT_LE(length, c.capacity);
    EXPECT_STREQ(buffer, c.expect);
    EXPECT_EQ(buffer[c.capacity], 'X');  // nothing written past the buffer
    EXPECT_EQ(mark, 0xCAFEF00Du);
  }
}

TEST(BlkBinary, PieceModeAndDynamicStrings) {
  std::string longText(300, 'q');
  for (size_t i = 0; i < longText.size(); i++)
    longText[i] = (char)('a' + i % 26);
  MemReader rd(StringBlock({longText.c_str(), "", "x", "yz"}));
  // Lives outside the guarded lambdas, so a raise inside one of them still leaves it to be freed
  // at the end of the test.
  DString ds;
  DStringInit(&ds);
  int32_t present = -1;
  uint32_t mark = 0;
  ASSERT_EQ(Catch([&] {
              BlkFindBlock(rd.r, kAll, 0);
              char piece[4];
              int32_t length = -1;
              // The piece flag trades the terminator for four full characters, and the status
              // tells that the string goes on. The reader stays inside it, so the next read starts
              // at the fifth character.
              EXPECT_EQ(ReadStringSlot(rd.r, piece, 4, BLKSTR_PIECE, &length), 0x400001C);
              EXPECT_EQ(length, 4);  // a full piece is not terminated
              EXPECT_EQ(memcmp(piece, "abcd", 4), 0);
              BlkReadStringDS(rd.r, &ds);  // the rest of the first string
            }),
            0);
  EXPECT_EQ(std::string(DStringString(&ds)), longText.substr(4));
  ASSERT_EQ(Catch([&] {
              // The return value tells whether a string was there, not whether it has text: an
              // empty string still answers 1.
              EXPECT_EQ(BlkReadStringDSx(rd.r, &ds), 1);
              EXPECT_STREQ(DStringString(&ds), "");
              EXPECT_EQ(BlkReadStringDSx(rd.r, &ds), 1);
              EXPECT_STREQ(DStringString(&ds), "x");
              BlkReadStringDS(rd.r, &ds);
              EXPECT_STREQ(DStringString(&ds), "yz");
              // The mark has to be read before the last attempt at a string, or its four bytes
              // would be taken as text. After it the block is empty, so the attempt answers 0 and
              // clears ds.
              BlkReadU4(rd.r, &mark, 1);
              present = BlkReadStringDSx(rd.r, &ds);
            }),
            0);
  EXPECT_EQ(mark, 0xCAFEF00Du);
  EXPECT_EQ(present, 0);
  EXPECT_EQ(DStringLength(&ds), 0);
  // A required string that is not there is a failure.
  EXPECT_EQ(Catch([&] { BlkReadStringDS(rd.r, &ds); }), kFailed);
  DStringFree(&ds);
}

TEST(BlkBinary, EncodingSlots) {
  MemWriter m;
  BlkWriteSetFunc from = XCOM_METHOD(m.w, BLKWRITE_SLOT_ENCFROM, BlkWriteSetFunc);
  BlkWriteSetFunc to = XCOM_METHOD(m.w, BLKWRITE_SLOT_ENCTO, BlkWriteSetFunc);
  // The setter refuses 8 with a status instead of raising, and accepts 3 and 4; the refused call
  // does not stop later ones from taking effect.
  EXPECT_EQ(from(m.w, 8), (KxResult)0x80000000u);
  EXPECT_EQ(from(m.w, 3), 0);
  EXPECT_EQ(to(m.w, 4), 0);
  // Shift_JIS to EUC-JP is no conversion the text library offers: "????" is
  // written in the text's place and the failure raised.
  EXPECT_EQ(Catch([&] {
              BlkWriteBlock(m.w, &kSTR, 0);
              BlkWriteString(m.w, "text");
            }),
            (KxResult)0x80000000u);
  // The raise left the block open, so the writer can still end it normally.
  EXPECT_EQ(Catch([&] { BlkWriteEnd(m.w); }), 0);
  std::vector<uint8_t> b = m.bytes();
  EXPECT_EQ(std::string(b.begin() + 6, b.begin() + 10), "????");

  // Reading converts in place, where the same pair leaves the text as it is.
  MemReader rd(StringBlock({"plain"}));
  BlkReadSetFunc rfrom = XCOM_METHOD(rd.r, BLKREAD_SLOT_ENCFROM, BlkReadSetFunc);
  BlkReadSetFunc rto = XCOM_METHOD(rd.r, BLKREAD_SLOT_ENCTO, BlkReadSetFunc);
  EXPECT_EQ(rfrom(rd.r, 3), 0);
  EXPECT_EQ(rto(rd.r, 4), 0);
  char buffer[16];
  ASSERT_EQ(Catch([&] {
              BlkFindBlock(rd.r, kAll, 0);
              // The returned length counts the terminator: five letters and one zero byte.
              EXPECT_EQ(BlkReadString(rd.r, buffer, sizeof buffer, 0), 6);
            }),
            0);
  EXPECT_STREQ(buffer, "plain");
}

// ---- Writer limits ---------------------------------------------------------

TEST(BlkBinary, OversizeBlocksAndIndicesAreRefused) {
  std::vector<uint8_t> big(65536, 7);
  {
    MemWriter m;
    ASSERT_EQ(Catch([&] {
                BlkWriteBlock(m.w, &kU1, 0);
                // 65535 is the largest size that fits the two-byte field, so this block must be
                // accepted whole.
                BlkWriteU1(m.w, big.data(), 65535);
                EXPECT_EQ(BlkWriteEnd(m.w), 0);
              }),
              0);
    MemReader rd(m.bytes());
    int32_t got = 0;
    ASSERT_EQ(Catch([&] {
                BlkFindBlock(rd.r, kAll, 0);
                // The up-to count is larger than the block, so the block's end decides the result.
                got = BlkReadU1(rd.r, big.data(), -70000);
              }),
              0);
    EXPECT_EQ(got, 65535);
  }
  {
    DbCapture capture(1);
    MemWriter m;
    ASSERT_EQ(Catch([&] {
                BlkWriteBlock(m.w, &kU1, 0);
                // One byte too many is accepted while writing. The excess shows only when the
                // block ends and its size has to go into two bytes, so the failure is expected
                // from BlkWriteEnd.
                BlkWriteU1(m.w, big.data(), 65536);
              }),
              0);
    EXPECT_EQ(BlkWriteEnd(m.w), kFailed);
    EXPECT_TRUE(capture.contains("#[fail] <strm>"));
    // The writer stays failed, and the placeholder was never replaced.
    EXPECT_EQ(Catch([&] { BlkWriteBlock(m.w, &kU1, 0); }), kFailed);
    EXPECT_EQ(m.bytes()[4], 0x33);
  }
  MemWriter m;
  // The second index is one above 0xFFFFFF, the largest that fits the four-byte form. The first is
  // valid and must still not be written, so the whole array has to be checked before any output.
  const uint32_t vx[] = {5, 0x1000000};
  EXPECT_EQ(Catch([&] {
              BlkWriteBlock(m.w, &kVX, 0);
              // The slot reports its failure as a status; CkptRecover turns that into a raise,
              // which is what Catch sees.
              CkptRecover(XCOM_METHOD(m.w, BLKWRITE_SLOT_VX, BlkWriteValuesFunc)(m.w, vx, 2));
            }),
            kFailed);
  EXPECT_EQ(m.stream->size, 6u);  // no index of that call was written
}

TEST(BlkBinary, NestingBeyondFortyEightLevelsIsRefused) {
  MemWriter m;
  int32_t depth = -2;
  EXPECT_EQ(Catch([&] {
              for (int i = 0; i < 49; i++) {
                // Taken before each write, so it holds the depth at the time of the refused call.
                // With 48 blocks open that is 47, because the outermost counts as 0.
                depth = BlkWriteDepth(m.w);
                BlkWriteBlock(m.w, &kNEST, 0);
              }
            }),
            kFailed);
  EXPECT_EQ(depth, 47);
  EXPECT_EQ(BlkWriteDepth(m.w), 47);

  // A crafted stream with 60 nested blocks.
  std::vector<uint8_t> b;
  for (int i = 0; i < 60; i++) {
    // Each block holds only the headers of those inside it, six bytes apiece: the outermost has
    // size 59 * 6 = 354 and the innermost 0. All sizes fit, so only the nesting limit can stop the
    // reader.
    uint32_t size = (uint32_t)(60 - i - 1) * 6;
    b.insert(b.end(), {'N', 'E', 'S', 'T', (uint8_t)(size >> 8), (uint8_t)size});
  }
  MemReader rd(b);
  int32_t reached = -2;
  EXPECT_EQ(Catch([&] {
              while (BlkFindBlock(rd.r, kAll, 0))
                reached = BlkReadDepth(rd.r);
            }),
            kFailed);
  EXPECT_EQ(reached, 47);
}

TEST(BlkBinary, WritingGoesOnAtTheEndAfterTheOutermostBlockClosed) {
  // A file stream in size mode 2, with a block too big for the stream's
  // buffer: its size is patched in the file, the small ones in the buffer.
  char path[] = "/tmp/orvan-blk-XXXXXX";
  // mkstemp creates the file and writes its name into the array, so the path cannot be a literal.
  // The descriptor is closed at once because the streams open the file by name.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  StrmWrite *s = FileStrmWriteOpen(path);
  ASSERT_NE(s, nullptr);
  IFFW *iff = IFFWCreate(s);
  BlkWrite w = IFFToBlockWrite(iff);
  const uint32_t big = 40u << 20;
  std::vector<uint8_t> payload(big, 0x5A);
  const uint32_t sizes[] = {3, big, 5};
  ASSERT_EQ(Catch([&] {
              for (uint32_t size : sizes) {
                BlkWriteBlock(w, &kU1, 0);
                BlkWriteU1(w, payload.data(), (int32_t)size);
                EXPECT_EQ(BlkWriteEnd(w), 0);
              }
            }),
            0);
  IFFWDestroy(iff);
  StrmWriteDestroy(s);

  StrmRead *in = FileStrmReadOpen(path, nullptr);
  ASSERT_NE(in, nullptr);
  // Three headers of eight bytes, as outermost blocks have four-byte sizes here. The blocks of 3
  // and 5 bytes each add a pad; the big one is even and has none.
  EXPECT_EQ(in->left, (uint64_t)(8 + 3 + 1 + 8 + big + 8 + 5 + 1));
  BlkRead r = BlkReadCreate(in, BLK_FORM_OWNSTREAM);
  // The stream does not say how wide its sizes are, so the reader must be told before the first
  // find; otherwise it would take half of a four-byte size as the whole.
  XCOM_METHOD(r, BLKREAD_SLOT_SIZEMODE, BlkReadSetFunc)(r, 2);
  std::vector<int32_t> found;
  // Cleared so that the values checked at the end must come from the file. The last block
  // overwrites only the first five bytes, which leaves the big block's final byte in place to be
  // tested.
  std::fill(payload.begin(), payload.end(), 0);
  ASSERT_EQ(Catch([&] {
              while (BlkFindBlock(r, kAll, 0)) {
                found.push_back(BlkReadU1(r, payload.data(), -(int32_t)payload.size()));
                CkptRecover(BlkReadEnd(r));
              }
            }),
            0);
  BlkReadDestroy(r);
  EXPECT_EQ(found, (std::vector<int32_t>{3, (int32_t)big, 5}));
  EXPECT_EQ(payload[big - 1], 0x5A);
  unlink(path);
}

// A write stream that keeps its bytes in memory and cannot seek.
struct UnseekableOut {
  // Must stay the first member: Put gets a pointer to s and casts it back to the whole object. The
  // test that uses this type asserts the offset.
  StrmWrite s = {};
  std::vector<uint8_t> bytes;
  static KxResult Put(StrmWrite *s, const void *b, size_t n) {
    auto *self = reinterpret_cast<UnseekableOut *>(s);
    self->bytes.insert(self->bytes.end(), (const uint8_t *)b, (const uint8_t *)b + n);
    // Output is only ever appended, so position and size stay equal to the number of bytes kept.
    s->position = s->size = self->bytes.size();
    return 0;
  }
  UnseekableOut() {
    s.write = [](StrmWrite *s, const void *b, int32_t n) { return Put(s, b, (size_t)n); };
    s.writeU2 = [](StrmWrite *s, const uint16_t *v, int32_t n) {
      for (int32_t i = 0; i < n; i++) {
        // High byte first, as in the library's own big-endian streams: 0x1234 becomes 12 34.
        uint8_t b[2] = {(uint8_t)(v[i] >> 8), (uint8_t)v[i]};
        Put(s, b, 2);
      }
      return (KxResult)0;
    };
    s.writeU4 = [](StrmWrite *s, const uint32_t *v, int32_t n) {
      for (int32_t i = 0; i < n; i++) {
        uint8_t b[4] = {(uint8_t)(v[i] >> 24), (uint8_t)(v[i] >> 16), (uint8_t)(v[i] >> 8), (uint8_t)v[i]};
        Put(s, b, 4);
      }
      return (KxResult)0;
    };
    // Refuses each seek. A block writer needs one to go back and replace the placeholder size in
    // the header.
    s.seek = [](StrmWrite *, uint64_t) { return kFailed; };
  }
};

TEST(BlkBinary, AStreamThatCannotSeekFailsAtTheOutermostEnd) {
  static_assert(offsetof(UnseekableOut, s) == 0);
  UnseekableOut out;
  BlkWrite w = BlkWriteCreate(&out.s, 0);
  const uint8_t x[3] = {1, 2, 3};
  ASSERT_EQ(Catch([&] {
              BlkWriteBlock(w, &kU1, 0);
              BlkWriteU1(w, x, 3);
            }),
            0);
  // Header and data went out without trouble; the failure appears only here, where the size has to
  // be written behind the current position.
  EXPECT_EQ(BlkWriteEnd(w), kFailed);
  BlkWriteDestroy(w);
}

// ---- Independent decoding ---------------------------------------------------

// Decodes the binary form on its own: identifier, size (4 bytes below the
// size mode, else 2), data, pad; the block identifier names the value type.
const char *const kDecoder = R"PY(
import sys, struct
raw = sys.stdin.buffer.read()
mode, buf, out = raw[0], raw[1:], []
FMT = {b'U1  ': 'B', b'I1  ': 'b', b'U2  ': 'H', b'I2  ': 'h', b'U4  ': 'I',
       b'I4  ': 'i', b'FP  ': 'f', b'FP8 ': 'd'}
def strings(d):
    i = 0
    while i < len(d):
        j = d.index(b'\0', i)
        out.append(j - i); out.extend(d[i:j])
        i = j + (1 if (j - i) % 2 else 2)
    assert i == len(d)
def indices(d):
    i = 0
    while i < len(d):
        (v,) = struct.unpack_from('>H', d, i); i += 2
        if v >= 0xFF00:
            (w,) = struct.unpack_from('>H', d, i); i += 2
            v = ((v & 0xFF) << 16) + w
        out.append(v)
def blocks(d, depth):
    i = 0
    while i < len(d):
        ident = d[i:i + 4]
        fmt = '>I' if depth < mode else '>H'
        (size,) = struct.unpack_from(fmt, d, i + 4)
        i += 4 + struct.calcsize(fmt)
        body = d[i:i + size]
        assert len(body) == size
        i += size
        if size % 2:
            assert d[i] == 0
            i += 1
        out.extend([struct.unpack('>I', ident)[0], size])
        if ident == b'NEST': blocks(body, depth + 1)
        elif ident == b'STR ': strings(body)
        elif ident == b'VX  ': indices(body)
        else:
            n = size // struct.calcsize(FMT[ident])
            out.extend(struct.unpack('>%d%s' % (n, FMT[ident]), body))
    assert i == len(d)
blocks(buf, 0)
print(' '.join(repr(x) for x in out))
)PY";

// Writes blocks of every kind through w and records what the decoder should
// print: identifier, size, then the values.  Everything that must outlive a
// raise is a member.
struct Sample {
  // Doubles hold every integer of up to 32 bits and every float exactly, so one list can carry
  // identifiers, sizes and values and be compared for equality.
  std::vector<double> expect;
  // Lengths 0 to 3 cover both paddings, two zeros after an even length and one after an odd
  // length; the 301-character text adds a long one.
  std::vector<std::string> texts{"", "a", "ab", "abc", std::string(301, 'z')};
  std::vector<uint32_t> vx{0, 1, 0xFEFF, 0xFF00, 0x10000, 0x123456, 0xFFFFFF};
  std::vector<uint8_t> seven{1, 2, 3, 4, 5, 6, 7};
  std::vector<uint8_t> big;
  int32_t sizeMode;

  Sample(int32_t mode, size_t bigSize) : big(bigSize), sizeMode(mode) {
    // Seven is odd, so the pattern runs through all 256 byte values before it repeats: 3, 10, 17
    // and so on. Data shifted by a few bytes would not match.
    for (size_t i = 0; i < big.size(); i++)
      big[i] = (uint8_t)(i * 7 + 3);
  }

  template <class T>
  void Values(BlkWrite w, const BlkDef &def, const T *v, size_t n,
              void (*fn)(BlkWrite, const T *, int32_t)) {
    BlkWriteBlock(w, &def, 0);
    fn(w, v, (int32_t)n);
    BlkWriteEnd(w);
    expect.push_back(def.id);
    // The expected size is that of the values alone. Three U1 values give 3, although the block
    // takes a fourth byte for its pad.
    expect.push_back((double)(n * sizeof(T)));
    for (size_t i = 0; i < n; i++)
      expect.push_back((double)v[i]);
  }
  template <class T>
  void Values(BlkWrite w, const BlkDef &def, std::initializer_list<T> v,
              void (*fn)(BlkWrite, const T *, int32_t)) {
    Values(w, def, v.begin(), v.size(), fn);
  }

  void Write(BlkWrite w) {
    // The type is spelled out because the braced numbers alone would be deduced as int, which
    // conflicts with the uint8_t that BlkWriteU1 takes.
    Values<uint8_t>(w, kU1, {0, 1, 255}, BlkWriteU1);  // odd block
    Values<int8_t>(w, kI1, {-128, -1, 0, 1, 127}, BlkWriteI1);
    Values<uint16_t>(w, kU2, {0, 1, 0x1234, 0xFFFF}, BlkWriteU2);
    Values<int16_t>(w, kI2, {-32768, -2, 32767}, BlkWriteI2);
    Values<uint32_t>(w, kU4, {0, 0x01020304, 0xFFFFFFFF}, BlkWriteU4);
    Values<int32_t>(w, kI4, {INT32_MIN, -5, INT32_MAX}, BlkWriteI4);
    // All values are finite, since the reader turns infinite and NaN floats into 0 and the lists
    // would then differ. 3.4e38f is close to the largest float, and 4.9e-324 below is the smallest
    // positive double.
    Values<float>(w, kFP, {1.5f, -3.25e-20f, 3.4e38f}, BlkWriteFP);
    Values<double>(w, kFP8, {3.141592653589793, -1e-300, 4.9e-324}, BlkWriteFP8);

    BlkWriteBlock(w, &kSTR, 0);
    size_t bytes = 0;
    for (const std::string &t : texts) {
      BlkWriteString(w, t.c_str());
      // Text plus terminator, and a second zero when the length is even. The five texts take 2 + 2
      // + 4 + 4 + 302 = 314 bytes.
      bytes += t.size() + (t.size() % 2 ? 1 : 2);
    }
    BlkWriteEnd(w);
    expect.insert(expect.end(), {(double)kSTR.id, (double)bytes});
    for (const std::string &t : texts) {
      expect.push_back((double)t.size());
      // Goes through unsigned char so that a character is recorded as 0 to 255, the way Python
      // shows a byte.
      expect.insert(expect.end(), (const unsigned char *)t.data(),
                    (const unsigned char *)t.data() + t.size());
    }

    BlkWriteBlock(w, &kVX, 0);
    CkptRecover(XCOM_METHOD(w, BLKWRITE_SLOT_VX, BlkWriteValuesFunc)(w, vx.data(), (int32_t)vx.size()));
    BlkWriteEnd(w);
    // The three indices up to 0xFEFF take two bytes each and the other four take four, 22 in
    // total.
    expect.insert(expect.end(), {(double)kVX.id, 3 * 2.0 + 4 * 4.0});
    expect.insert(expect.end(), vx.begin(), vx.end());

    // Three nested levels: in size mode 2 the outer two have 4-byte sizes.
    BlkWriteBlock(w, &kNEST, 0);
    BlkWriteBlock(w, &kNEST, 0);
    BlkWriteBlock(w, &kNEST, 0);
    BlkWriteBlock(w, &kU1, 0);
    BlkWriteU1(w, seven.data(), 7);
    BlkWriteEnd(w);
    BlkWriteEnd(w);
    BlkWriteEnd(w);
    BlkWriteEnd(w);
    double inner = 6 + 8;       // the U1 block at index 3: 2-byte size, 7 bytes, pad
    double level2 = 6 + inner;  // index 2: 2-byte size
    // The outer block's contents include the header of the block at index 1, which has a four-byte
    // size in mode 2. With inner = 14 and level2 = 20 this gives 26 in mode 0 and 28 in mode 2.
    double level1 = (sizeMode > 1 ? 8 : 6) + level2;
    expect.insert(expect.end(), {(double)kNEST.id, level1, (double)kNEST.id, level2,
                                 (double)kNEST.id, inner, (double)kU1.id, 7});
    expect.insert(expect.end(), seven.begin(), seven.end());

    Values<uint8_t>(w, kU1, big.data(), big.size(), BlkWriteU1);
  }
};

std::vector<uint8_t> ReadFile(const char *path) {
  std::vector<uint8_t> b;
  FILE *f = fopen(path, "rb");
  if (!f)
    return b;
  // An int, so that a data byte of 255 is not mistaken for EOF.
  int c;
  while ((c = fgetc(f)) != EOF)
    b.push_back((uint8_t)c);
  fclose(f);
  return b;
}

// The strings of a block: their lengths and characters; returns their bytes.
double WalkStrings(BlkRead r, std::vector<double> *out) {
  DString ds;
  DStringInit(&ds);
  double bytes = 0;
  // The branch is entered when a read further down raises. It passes the failure on, so the Catch
  // around the walk still sees the original code.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  // ds has no direct free in this function; the release armed here does it. It must therefore be
  // armed before the first read that can raise.
  CkptArm1(1, DStringFreeArm, &ds);
  while (BlkReadStringDSx(r, &ds)) {
    int32_t n = DStringLength(&ds);
    out->push_back(n);
    for (int32_t i = 0; i < n; i++)
      out->push_back((unsigned char)DStringString(&ds)[i]);
    // Rebuilds the stored size from the length by the rule the writer used, so it can be compared
    // with the size in the block header.
    bytes += n + (n % 2 ? 1 : 2);
  }
  CkptEnd();
  return bytes;
}

template <class T>
double WalkValues(BlkRead r, int32_t (*fn)(BlkRead, T *, int32_t), std::vector<double> *out) {
  // Static, so it does not burden the stack in the recursive walk, and aligned for double. It is
  // shared by all calls with the same T, which works because the values are copied out before the
  // next call. At 80000 bytes it holds the largest sample block of 70000.
  alignas(8) static uint8_t buffer[80000];
  T *p = (T *)buffer;
  // The limit is in values, not bytes: for double it asks for up to 10000.
  int32_t n = fn(r, p, -(int32_t)(sizeof buffer / sizeof(T)));
  for (int32_t i = 0; i < n; i++)
    out->push_back((double)p[i]);
  return (double)n * sizeof(T);
}

// Walks a stream read back, collecting the same numbers as the decoder (for
// the nested blocks the bytes their contents take).
void Walk(BlkRead r, std::vector<double> *out) {
  uint32_t id;
  while ((id = BlkFindBlock(r, kAll, 0)) != 0) {
    out->push_back(id);
    // The size comes before the values in the list but is known only after them, so a slot is
    // reserved. It is kept as an index, because push_back may move the elements.
    size_t sizeAt = out->size();
    out->push_back(0);
    // Stays 0 for a nested block, whose contents are walked recursively without being added up.
    // That is why the comparison leaves those sizes out.
    double bytes = 0;
    if (id == kNEST.id) {
      Walk(r, out);
    } else if (id == kSTR.id) {
      bytes = WalkStrings(r, out);
    } else if (id == kVX.id) {
      uint32_t v[16];
      int32_t n = 0;
      // Takes at most 16 indices, enough for the seven of the sample. If a damaged block holds
      // more, the end call skips the rest.
      XCOM_METHOD(r, BLKREAD_SLOT_VX, BlkReadValuesFunc)(r, v, -16, &n);
      for (int32_t i = 0; i < n; i++) {
        out->push_back(v[i]);
        bytes += v[i] > 0xFEFF ? 4 : 2;
      }
    } else if (id == kU1.id) {
      bytes = WalkValues(r, BlkReadU1, out);
    } else if (id == kI1.id) {
      bytes = WalkValues(r, BlkReadI1, out);
    } else if (id == kU2.id) {
      bytes = WalkValues(r, BlkReadU2, out);
    } else if (id == kI2.id) {
      bytes = WalkValues(r, BlkReadI2, out);
    } else if (id == kU4.id) {
      bytes = WalkValues(r, BlkReadU4, out);
    } else if (id == kI4.id) {
      bytes = WalkValues(r, BlkReadI4, out);
    } else if (id == kFP.id) {
      bytes = WalkValues(r, BlkReadFP, out);
    } else if (id == kFP8.id) {
      bytes = WalkValues(r, BlkReadFP8, out);
    }
    (*out)[sizeAt] = bytes;
    CkptRecover(BlkReadEnd(r));
  }
}

TEST(BlkBinary, EveryValueComesBackThroughAnIndependentDecoder) {
  for (int32_t mode : {0, 2}) {
    SCOPED_TRACE(mode);
    char path[] = "/tmp/orvan-blk-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The last block is the largest allowed with two-byte sizes in mode 0; in mode 2 it is 70000
    // bytes, which only a four-byte size can express.
    Sample sample(mode, mode ? 70000 : 65535);
    StrmWrite *s = FileStrmWriteOpen(path);
    ASSERT_NE(s, nullptr);
    IFFW *iff = mode ? IFFWCreate(s) : nullptr;
    BlkWrite w = mode ? IFFToBlockWrite(iff) : BlkWriteCreate(s, 0);
    ASSERT_EQ(Catch([&] { sample.Write(w); }), 0);
    if (iff)
      IFFWDestroy(iff);
    else
      BlkWriteDestroy(w);
    // The stream may still hold data in its buffer, so it has to be closed before the file is read
    // back.
    StrmWriteDestroy(s);

    std::vector<uint8_t> bytes = ReadFile(path);
    // The decoder takes the first input byte as the size mode, because the blocks themselves do
    // not tell it.
    std::string input(1, (char)mode);
    input.append(bytes.begin(), bytes.end());
    std::vector<double> decoded = RunPythonOracle(kDecoder, input);
    EXPECT_EQ(decoded, sample.expect);

    // Our own reader agrees (a nested block's size is not compared: the walk
    // counts the values of its contents).
    StrmRead *in = FileStrmReadOpen(path, nullptr);
    BlkRead r = BlkReadCreate(in, BLK_FORM_OWNSTREAM);
    XCOM_METHOD(r, BLKREAD_SLOT_SIZEMODE, BlkReadSetFunc)(r, mode);
    std::vector<double> walked;
    ASSERT_EQ(Catch([&] { Walk(r, &walked); }), 0);
    BlkReadDestroy(r);
    // Must stop the test on a mismatch, since the loop below indexes both lists with one counter.
    ASSERT_EQ(walked.size(), sample.expect.size());
    for (size_t i = 0; i < walked.size(); i++) {
      // The number right after a NEST identifier is that block's size, which Walk leaves at 0.
      bool nestSize = i > 0 && sample.expect[i - 1] == kNEST.id;
      if (!nestSize) {
        EXPECT_EQ(walked[i], sample.expect[i]) << "at " << i;
      }
    }
    unlink(path);
  }
}

// ---- Malformed input --------------------------------------------------------

std::vector<uint8_t> SampleBytes() {
  MemWriter m;
  // A final block of 301 bytes keeps the stream short, because the test that uses it walks the
  // stream once for each possible cut.
  Sample sample(0, 301);
  EXPECT_EQ(Catch([&] { sample.Write(m.w); }), 0);
  return m.bytes();
}

KxResult WalkBytes(const std::vector<uint8_t> &bytes) {
  MemReader rd(bytes);
  // The reader and the list are declared outside the lambda, so both are destroyed normally
  // whether or not the walk raises.
  std::vector<double> out;
  out.reserve(4096);
  return Catch([&] { Walk(rd.r, &out); });
}

TEST(BlkBinary, TruncatedAndCorruptedStreamsFailCleanly) {
  std::vector<uint8_t> good = SampleBytes();
  ASSERT_EQ(WalkBytes(good), 0);
  // Offsets where a top-level block starts: cutting there leaves a valid stream.
  std::vector<size_t> starts;
  for (size_t at = 0; at < good.size();) {
    starts.push_back(at);
    size_t size = (size_t)good[at + 4] << 8 | good[at + 5];
    // Moves on by header, data and pad; the first block has three bytes, so the second starts at 6
    // + 3 + 1 = 10. The arithmetic relies on the two-byte sizes of mode 0.
    at += 6 + size + (size & 1);
  }
  DbCapture quiet(0);
  for (size_t cut = 0; cut < good.size(); cut++) {
    std::vector<uint8_t> b(good.begin(), good.begin() + cut);
    // Offset 0 is among the starts, so an empty stream must read as valid. Any other cut falls
    // inside a header, data or pad and must fail.
    bool boundary = std::find(starts.begin(), starts.end(), cut) != starts.end();
    ASSERT_EQ(WalkBytes(b), boundary ? 0 : kFailed) << "cut at " << cut;
  }
  // A fixed start value and unsigned wraparound give the same damage in each run, so a failing
  // round can be repeated.
  uint32_t seed = 12345;
  for (int round = 0; round < 3000; round++) {
    std::vector<uint8_t> b = good;
    for (int k = 0; k < 1 + round % 3; k++) {
      seed = seed * 1664525u + 1013904223u;
      // Flips one bit: the middle bits of the seed choose the byte and the top three choose which
      // of its eight bits. A round makes one to three flips.
      b[(seed >> 8) % b.size()] ^= (uint8_t)(1u << (seed >> 29));
    }
    KxResult rc = WalkBytes(b);
    // A flip in plain data leaves the stream readable, so success is allowed. Damage to an
    // identifier or a size may fail, but only with the one expected code.
    ASSERT_TRUE(rc == 0 || rc == kFailed) << std::hex << rc;
  }
}

// A document of each form cut at every byte: once the outer block has been
// read to where nothing more is found in it, BlkReadClosed answers 1 exactly
// when its end is in the data (the XML end tag with its ">", the text form's
// "}", every byte of the binary block) and 0 when the cut fell before it.
void WalkNested(BlkRead r) {
  uint32_t id;
  while ((id = BlkFindBlock(r, kAll, 0)) != 0) {
    if (id == kNEST.id)
      WalkNested(r);
    // Ends only the blocks this walk opened. The outer block, opened by the caller, stays open,
    // because BlkReadClosed is asked about it afterwards. Unlike in Walk, the returned status is
    // not raised.
    BlkReadEnd(r);
  }
}

TEST(BlkForms, ClosedTellsAWholeOuterBlockFromACutOne) {
  DbCapture quiet(0);
  const struct {
    int32_t form;
    const char *end;  // the outer block's end marker (null: its last byte)
  } forms[] = {{BLK_FORM_BINARY, nullptr}, {BLK_FORM_TEXT, "}"}, {BLK_FORM_XMLFILE, "</imag>"}};
  for (const auto &f : forms) {
    StrmWrite *out = MemStrmWriteCreate(0);
    BlkWrite w = BlkWriteCreate(out, f.form);
    ASSERT_EQ(Catch([&] {
                const uint32_t u4[3] = {1, 2, 3};
                const float fp = 1.5f;
                BlkWriteBlock(w, &kIMAG, 0);
                BlkWriteBlock(w, &kU4, 0);
                BlkWriteU4(w, u4, 3);
                CkptRecover(BlkWriteEnd(w));
                BlkWriteBlock(w, &kNEST, 0);
                BlkWriteBlock(w, &kSTR, 0);
                BlkWriteString(w, "hello");
                CkptRecover(BlkWriteEnd(w));
                BlkWriteBlock(w, &kFP, 0);
                BlkWriteFP(w, &fp, 1);
                CkptRecover(BlkWriteEnd(w));
                CkptRecover(BlkWriteEnd(w));
                CkptRecover(BlkWriteEnd(w));
              }),
              0);
    BlkWriteDestroy(w);
    std::string doc((const char *)out->data, out->size);
    StrmWriteDestroy(out);
    // Closed from endAt on, open before cutAt (between: the text form's end
    // marker, which either answer may take; an XML end tag without its ">" is
    // no end).
    size_t cutAt = doc.size(), endAt = doc.size();
    if (f.end) {
      // Searches from the back because inner blocks of the text form end in "}" too; the last one
      // belongs to the outer block.
      cutAt = doc.rfind(f.end);
      ASSERT_NE(cutAt, std::string::npos);
      endAt = cutAt + strlen(f.end);
      if (f.form == BLK_FORM_XMLFILE)
        cutAt = endAt;
    }
    int closedSeen = 0, openSeen = 0;
    for (size_t cut = 0; cut <= doc.size(); cut++) {
      StrmRead *in = MemStrmReadCreate(doc.data(), cut, MEMSTRM_COPY);
      BlkRead r = BlkReadCreate(in, f.form);
      int32_t closed = -2;
      // The result is ignored on purpose: most cuts make the reader raise somewhere, and what
      // counts is the answer it gives afterwards.
      Catch([&] {
        if (BlkFindBlock(r, kAll, 0) != kIMAG.id)
          return;
        WalkNested(r);
      });
      // With no block open the answer has to be -1; anything else is recorded as -3 so that the
      // assertion below can report it.
      if (BlkReadDepth(r) >= 0)
        closed = BlkReadClosed(r);
      else
        closed = BlkReadClosed(r) == -1 ? -1 : -3;
      BlkReadDestroy(r);
      StrmReadDestroy(in);
      ASSERT_NE(closed, -3) << "form " << f.form << " cut " << cut << ": -1 is for no block open";
      if (cut >= endAt) {
        EXPECT_EQ(closed, 1) << "form " << f.form << " whole up to " << cut;
        closedSeen++;
      } else if (cut < cutAt && closed != -1) {
        EXPECT_EQ(closed, 0) << "form " << f.form << " cut at " << cut << " of " << doc.size();
        openSeen++;
      }
    }
    // The two counters show that both kinds of cut really occurred; without them the loop could
    // pass with nothing checked.
    EXPECT_GT(closedSeen, 0) << f.form;
    EXPECT_GT(openSeen, 10) << f.form;
  }
}

// XML that is not well-formed is read as far as the reader gets, as before, but its outer
// block is never reported closed, so a reader that asks takes no such document as whole.
TEST(BlkForms, ClosedIsNeverTheAnswerForMarkupThatIsNotWellFormed) {
  DbCapture quiet(0);
  const struct {
    const char *doc;
    int32_t closed;
  } cases[] = {
      {"<imag><u4>1 2 3</u4></imag>", 1},
      {"<imag a=\"1\" b='2'><u4 >1</u4 ><nest/><other x=\"y\">text</other></imag >\n", 1},
      {"<imag><!-- a comment --><?pi x?><u4><![CDATA[1]]></u4></imag>", 1},
      {"<imag a=\"1\"<u4 b=\"2\"> c=\"3\">1</u4></imag>", 0},  // an attribute construct error
      {"<imag a=1><u4>1</u4></imag>", 0},
      {"<imag a><u4>1</u4></imag>", 0},
      {"<imag><other x=\"1\" y>text</other></imag>", 0},  // in a skipped element
      {"<imag><other x=\"1\"=\"2\">text</other></imag>", 0},
      {"<imag><u4>1</u4></imag", 0},  // the end tag cut before its ">"
      {"<imag><u4>1</u4></imag x>", 0},
      {"<imag><u4>1</u4></other></imag>", 0},  // a stray end tag
      {"<imag><other><deeper>1</other></imag>", 0},
      {"<imag><u4>1</u4>< u4>2</u4></imag>", 0},  // "<" that starts no name
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc);
    StrmRead *in = MemStrmReadCreate(c.doc, strlen(c.doc), MEMSTRM_COPY);
    BlkRead r = BlkReadCreate(in, BLK_FORM_XMLFILE);
    uint32_t values[3] = {0, 0, 0};
    int32_t closed = -2;
    EXPECT_EQ(Catch([&] {
                // A failed assertion leaves only the lambda. closed then keeps its -2, which
                // matches no expected value, so the case fails below as well.
                ASSERT_EQ(BlkFindBlock(r, kAll, 0), kIMAG.id);
                uint32_t id;
                while ((id = BlkFindBlock(r, kAll, 0)) != 0) {
                  // Only the first U4 block is read; once a value is stored, later ones are just
                  // ended.
                  if (id == kU4.id && !values[0])
                    BlkReadU4(r, values, -3);
                  BlkReadEnd(r);
                }
                // Asked while the outer block is still open, after the loop has found nothing more
                // in it.
                closed = BlkReadClosed(r);
              }),
              0);
    EXPECT_EQ(closed, c.closed);
    if (c.closed) {
      EXPECT_EQ(values[0], 1u);
    }
    BlkReadDestroy(r);
    StrmReadDestroy(in);
  }
}

// ---- Objects ----------------------------------------------------------------

TEST(BlkObjects, CreationReleaseAndOwnership) {
  EXPECT_EQ(BlkReadCreate(nullptr, 0), nullptr);
  StrmRead *in = MemStrmReadCreate("abcd", 4, 0);
  StrmWrite *out = MemStrmWriteCreate(0);
  // Each form code gives an object of its form's type, released cleanly
  // without touching the stream (LeakSanitizer checks).
  const struct {
    int32_t code;
    const char *reader, *writer;
  } forms[] = {{BLK_FORM_TEXT, BLK_TYPE_READTEXT, BLK_TYPE_WRITETEXT},
               {BLK_FORM_XML, BLK_TYPE_READXML, BLK_TYPE_WRITEXML},
               {BLK_FORM_XMLFILE, BLK_TYPE_READXML, BLK_TYPE_WRITEXML}};
  // All three forms share the same two streams, which works only because destroying a reader or
  // writer made without the ownership flag leaves its stream open.
  for (const auto &f : forms) {
    BlkRead fr = BlkReadCreate(in, f.code);
    ASSERT_NE(fr, nullptr) << f.code;
    EXPECT_STREQ(XObjectType(fr), f.reader);
    EXPECT_EQ(BlkReadStream(fr), in);
    EXPECT_EQ(BlkReadDepth(fr), -1);
    BlkReadDestroy(fr);
    BlkWrite fw = BlkWriteCreate(out, f.code);
    ASSERT_NE(fw, nullptr) << f.code;
    EXPECT_STREQ(XObjectType(fw), f.writer);
    EXPECT_EQ(BlkWriteStream(fw), out);
    EXPECT_EQ(BlkWriteDepth(fw), -1);
    BlkWriteDestroy(fw);
  }
  EXPECT_EQ(in->left, 4u);
  EXPECT_EQ(out->size, 0u);
  StrmWriteDestroy(out);
  BlkRead r = BlkReadCreate(in, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(XObjectType(r), BLK_TYPE_READBIN);
  EXPECT_EQ(BlkReadStream(r), in);
  EXPECT_EQ(BlkReadDepth(r), -1);
  // The query returns the same object with a reference of its own, so it needs the separate
  // release below before the reader is destroyed.
  XObject same = XObjectQuery(r, GUIDLookup(BLKREAD_IID_TEXT));
  EXPECT_EQ(same, r);
  XObjectRelease(same);
  BlkReadDestroy(r);
  EXPECT_EQ(in->left, 4u);  // code 0: the stream stays usable
  StrmReadDestroy(in);

  // Code 1: the objects close their streams (LeakSanitizer checks).
  BlkReadDestroy(BlkReadCreate(MemStrmReadCreate("abcd", 4, MEMSTRM_COPY), BLK_FORM_OWNSTREAM));
  BlkWrite w = BlkWriteCreate(MemStrmWriteCreate(0), BLK_FORM_OWNSTREAM);
  EXPECT_STREQ(XObjectType(w), BLK_TYPE_WRITEBIN);
  ASSERT_EQ(Catch([&] {
              BlkWriteBlock(w, &kU1, 0);
              BlkWriteXMLComment(w, "nothing in binary");
              BlkWriteXMLDocType(w, &kU1, nullptr);
            }),
            0);
  // Six bytes are just the header of the open block: the comment and the document type call write
  // nothing in the binary form.
  EXPECT_EQ(BlkWriteStream(w)->size, 6u);
  BlkWriteDestroy(w);  // released with a block open: its size stays unwritten
}

struct SweepContext {
  std::vector<uint8_t> *bytes;
};

void WriteAndReadUnderAllocationFailures(void *context) {
  StrmWrite *s = MemStrmWriteCreate(0);
  if (!s)
    CkptRecover(KXe_OUTOFMEMORY);
  // Each object is armed for release right after it is created, before the next call that may run
  // out of memory.
  CkptArm1(1, Arm1<StrmWrite *, StrmWriteDestroy>, s);
  BlkWrite w = BlkWriteCreate(s, 0);
  if (!w)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Arm1<BlkWrite, BlkWriteDestroy>, w);
  const uint8_t x[3] = {1, 2, 3};
  for (int i = 0; i < 20; i++) {
    // Each NEST stays open while the U1 block inside it is closed, so the stream ends up 20 levels
    // deep and the ends for these levels follow in a loop of their own.
    BlkWriteBlock(w, &kNEST, 0);
    BlkWriteBlock(w, &kU1, 0);
    BlkWriteU1(w, x, 3);
    BlkWriteEnd(w);
  }
  for (int i = 0; i < 20; i++)
    CkptRecover(BlkWriteEnd(w));
  CkptRecover(XCOM_METHOD(w, BLKWRITE_SLOT_ENCFROM, BlkWriteSetFunc)(w, 2));
  BlkWriteBlock(w, &kSTR, 0);
  BlkWriteString(w, "x");
  CkptRecover(BlkWriteEnd(w));

  StrmRead *in = MemStrmReadCreate(s->data, s->size, MEMSTRM_COPY);
  if (!in)
    CkptRecover(KXe_OUTOFMEMORY);
  BlkRead r = BlkReadCreate(in, BLK_FORM_OWNSTREAM);
  // Until the reader exists nothing owns the input stream, so it is destroyed by hand here.
  // Afterwards the reader closes it, and arming the reader alone is enough.
  if (!r) {
    StrmReadDestroy(in);
    CkptRecover(KXe_OUTOFMEMORY);
  }
  CkptArm1(1, Arm1<BlkRead, BlkReadDestroy>, r);
  CkptRecover(XCOM_METHOD(r, BLKREAD_SLOT_ENCTO, BlkReadSetFunc)(r, 2));
  const BlkDef nest[] = {kNEST, {0, nullptr}};
  int depth = 0;
  // Each find goes one level deeper, skipping the U1 block in front, and the innermost level
  // returns 0. Any count but 20 is raised as a failure that cannot be taken for lack of memory.
  while (BlkFindBlock(r, nest, 0))
    depth++;
  if (depth != 20)
    CkptRecover(KXe_FAILED);
  // Reached only when nothing above has raised, so the copied bytes are the sign of a complete
  // pass.
  static_cast<SweepContext *>(context)->bytes->assign((uint8_t *)s->data, (uint8_t *)s->data + s->size);
}

TEST(BlkObjects, AllocationFailuresReleaseEverything) {
  DbCapture quiet(0);
  std::vector<uint8_t> bytes;
  SweepContext ctx{&bytes};
  EXPECT_GT(SweepAllocationFailures(WriteAndReadUnderAllocationFailures, &ctx), 0);
  // Shows that at least one run got through to the end; otherwise the test could pass with runs
  // that all gave up early.
  EXPECT_FALSE(bytes.empty());
}

}  // namespace
