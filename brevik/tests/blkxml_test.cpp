// Block readers and writers in the XML form: the writer's exact text, its
// numbers, well-formedness for other XML tools (xmllint, Python's
// ElementTree), the reader against ElementTree on random documents, the
// encodings a document may declare, malformed and mutated input, failing
// streams and failing allocations.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <brevik/blk.h>
#include <brevik/dstring.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>
#include <parlo/lang.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "testfiles.h"

namespace {

// The code that slots return, and wrappers raise, for bad input and broken streams. FailingRead
// and FailingWrite fail with this same value, so the tests on them see the stream's own code come
// through.
constexpr KxResult kFailed = (KxResult)0x84000001u;

::testing::Environment *const gEnv = AddStartedEnvironment(StreamStartup, StreamShutdown, true);

// In the XML form the name is what stands in the text, and the id is what a find gives back.
// Several tests pair one of these names with another id in a list of their own, and the id from
// the list in use is the one returned.
const BlkDef kScene = {0x53434E45, "scene"};
const BlkDef kVersion = {0x56455253, "version"};
const BlkDef kName = {0x4E414D45, "name"};
const BlkDef kSize = {0x53495A45, "size"};
const BlkDef kCount = {0x434F554E, "count"};
const BlkDef kEmpty = {0x454D5054, "empty"};
const BlkDef kChapter = {0x43484150, "chapter"};
const BlkDef kTitle = {0x5449544C, "title"};
const BlkDef kItem = {0x4954454D, "item"};
const BlkDef kV = {0x56202020, "v"};
const BlkDef kAB = {0x41422020, "ab"};
const BlkDef kE = {0x45202020, "e"};
const BlkDef kList = {0x4C495354, "list"};
const BlkDef kS = {0x53202020, "s"};
const BlkDef kT = {0x54202020, "t"};
const BlkDef kK = {0x4B202020, "k"};
const BlkDef kN = {0x4E202020, "n"};
// Ends every list given to a find. NameOf also stops at id 0, so no real entry may use that id.
// BlkFindBlock returns 0 when nothing is found, which would also clash with such an entry.
const BlkDef kNone = {0, nullptr};

// An XML writer over a growing memory stream.
struct XmlOut {
  // Must stay declared before w: members are initialised in order of declaration, and w is created
  // over this stream.
  StrmWrite *stream = MemStrmWriteCreate(0);
  BlkWrite w;
  explicit XmlOut(int32_t code = BLK_FORM_XMLFILE) : w(BlkWriteCreate(stream, code)) {}
  // The writer goes first because it was created over the stream and must not outlive it.
  ~XmlOut() {
    BlkWriteDestroy(w);
    StrmWriteDestroy(stream);
  }
  // May be called while blocks are still open, which gives the text so far. data can be null, and
  // a std::string must not be built from a null pointer. The size is passed along, so zero bytes
  // in the text would be kept.
  std::string text() const {
    return stream->data ? std::string(static_cast<const char *>(stream->data), stream->size) : std::string();
  }
};

// An XML reader over a copy of doc.
struct XmlIn {
  StrmRead *stream;
  BlkRead r;
  // The copy is needed because doc is often a temporary: XmlIn in(kWorkedExample) builds a
  // std::string that is gone when the declaration ends, while the reader goes on using the stream.
  // doc.size() carries zero bytes inside the document along.
  explicit XmlIn(const std::string &doc, int32_t code = BLK_FORM_XMLFILE)
      : stream(MemStrmReadCreate(doc.data(), doc.size(), MEMSTRM_COPY)), r(BlkReadCreate(stream, code)) {}
  ~XmlIn() {
    BlkReadDestroy(r);
    StrmReadDestroy(stream);
  }
};

// The slots themselves, which return their codes instead of raising.
KxResult FindSlot(BlkRead r, const BlkDef *list, int32_t flags, uint32_t *id) {
  // Gives 0 with the id of the matched entry, 1 when there is nothing more to find at this level,
  // or kFailed. Running out of attributes is not a 1: it gives 0 with the id BLK_ID_ATTRSDONE.
  return XCOM_METHOD(r, BLKREAD_SLOT_FIND, BlkReadFindFunc)(r, list, flags, id);
}
// With the final status 0, length counts the terminating zero. With BLK_S_MORE, in piece mode, it
// counts text bytes alone and the buffer has no terminator.
KxResult StringSlot(BlkRead r, char *buffer, int32_t capacity, int32_t flags, int32_t *length) {
  return XCOM_METHOD(r, BLKREAD_SLOT_STRING, BlkReadStringFunc)(r, buffer, capacity, flags, length);
}
// slot chooses the number type, and buffer must be an array of that type: int32_t for I4, uint32_t
// for U4, double for FP8. n and got count values, not bytes. The status is 0 when all n were read
// and 1 when fewer were: asking for 4 where 3 stand gives got 3 and status 1.
KxResult ValuesSlot(BlkRead r, int32_t slot, void *buffer, int32_t n, int32_t *got) {
  return XCOM_METHOD(r, slot, BlkReadValuesFunc)(r, buffer, n, got);
}
// Gives 1 when the block is refused. A refused block is not open, so it must not be matched with a
// BlkWriteEnd.
KxResult OpenSlot(BlkWrite w, const BlkDef *def, int32_t flags) {
  return XCOM_METHOD(w, BLKWRITE_SLOT_OPEN, BlkWriteOpenFunc)(w, def, flags);
}
KxResult WriteStringSlot(BlkWrite w, const char *text) {
  return XCOM_METHOD(w, BLKWRITE_SLOT_STRING, BlkWriteStringFunc)(w, text);
}

// A whole string through piece-mode reads of `piece` bytes (characters may
// be split between pieces); the last status through status.
std::string ReadPieces(BlkRead r, int32_t piece, KxResult *status) {
  // Pieces are joined as bytes, so a character split between two of them is whole again in s. A
  // failing status ends the loop too and returns the text gathered so far, so a caller that must
  // tell the two apart has to look at status.
  std::string s;
  std::vector<char> buf((size_t)piece);
  for (;;) {
    int32_t length = 0;
    KxResult rc = StringSlot(r, buf.data(), piece, BLKSTR_PIECE, &length);
    *status = rc;
    if (rc == BLK_S_MORE) {
      s.append(buf.data(), (size_t)length);
      continue;
    }
    // The last piece counts its terminator: a final length of 4 adds three bytes of text. The test
    // for length > 0 keeps the subtraction from wrapping round to a huge size.
    if (rc == 0 && length > 0)
      s.append(buf.data(), (size_t)length - 1);
    return s;
  }
}

// ---- Writer: the exact text ------------------------------------------------

struct WriteCase {
  const char *what;
  // BLK_FORM_XMLFILE puts the <?xml ...?> line before the first output, BLK_FORM_XML leaves it
  // out.
  int32_t code;
  // A std::function rather than a plain function pointer, because the document type cases capture
  // the identifier lists.
  std::function<void(BlkWrite)> write;
  const char *expected;
};

// Closes every block it opens, so another top-level block may follow, as in WriteAndReadXML. The
// version attribute has to come straight after scene is opened, while the start tag can still take
// attributes.
void WorkedExample(BlkWrite w) {
  const int32_t three = 3;
  const double size[] = {10, 0.5};
  // Written through U4 and so in hexadecimal: 255 appears as ff.
  const uint32_t ff = 255;
  BlkWriteBlock(w, &kScene, 0);
  BlkWriteBlock(w, &kVersion, BLKOPEN_ATTR);
  BlkWriteI4(w, &three, 1);
  BlkWriteEnd(w);
  BlkWriteBlock(w, &kName, 0);
  BlkWriteString(w, "My scene");
  BlkWriteEnd(w);
  BlkWriteBlock(w, &kSize, 0);
  BlkWriteFP8(w, size, 2);
  BlkWriteEnd(w);
  BlkWriteBlock(w, &kCount, 0);
  BlkWriteU4(w, &ff, 1);
  BlkWriteEnd(w);
  BlkWriteBlock(w, &kEmpty, 0);
  BlkWriteEnd(w);
  BlkWriteEnd(w);
}

// Also the input of ReadsTheWorkedExample and a seed of the mutation test, so a change here has to
// be matched in WorkedExample and in the values the reader test expects. Children are indented by
// two spaces per level, and a block with no content becomes an empty-element tag.
const char kWorkedExample[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<scene version=\"3\">\n"
    "  <name>My scene</name>\n"
    "  <size>10 0.5</size>\n"
    "  <count>ff</count>\n"
    "  <empty/>\n"
    "</scene>\n";

TEST(BlkXMLWriter, TextIsExact) {
  // Lists of identifiers end with a null. The expected text holds the first two, and "third" is
  // left out.
  const char *pubIds[] = {"-//Orvan//Scene 1//EN", "scene.dtd", "third", nullptr};
  // XML requires a system literal after a public one, so with a single identifier the expected
  // text has "" in second place.
  const char *oneId[] = {"-//Orvan//Scene 1//EN", nullptr};
  // A null in first place leaves just the element name: <!DOCTYPE scene>.
  const char *noIds[] = {nullptr};
  const WriteCase cases[] = {
      {"worked example", BLK_FORM_XMLFILE, WorkedExample, kWorkedExample},
      {"escaped grandchild, no declaration", BLK_FORM_XML,
       [](BlkWrite w) {
         BlkWriteBlock(w, &kScene, 0);
         BlkWriteBlock(w, &kChapter, 0);
         BlkWriteBlock(w, &kTitle, 0);
         // The ampersand and both angle brackets turn into entities. The title is at depth 2 and
         // so is indented by four spaces.
         BlkWriteString(w, "Tom & Jerry <1>");
         BlkWriteEnd(w);
         BlkWriteEnd(w);
         BlkWriteEnd(w);
       },
       "<scene>\n  <chapter>\n    <title>Tom &amp; Jerry &lt;1&gt;</title>\n  </chapter>\n</scene>\n"},
      {"four runs break the line once the fill reaches 16", BLK_FORM_XML,
       [](BlkWrite w) {
         // Lines break between runs, not inside them. With one separator per value, 1 to 8 take 16
         // characters, so the third run starts a new line. There 9 to 12 take 2 + 3 + 3 + 3 = 11,
         // which is below 16, so 13 follows after a space.
         const int32_t v[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
         BlkWriteBlock(w, &kE, 0);
         for (int i = 0; i < 4; i++)
           BlkWriteI4(w, v + 4 * i, 4);
         BlkWriteEnd(w);
       },
       "<e>1 2 3 4 5 6 7 8\n9 10 11 12 13 14 15 16</e>\n"},
      {"attributes only", BLK_FORM_XML,
       [](BlkWrite w) {
         // Nothing but attributes was written when the block ends, so the start tag is still open
         // and is closed with "/>".
         const int32_t seven = 7;
         BlkWriteBlock(w, &kItem, 0);
         BlkWriteBlock(w, &kName, BLKOPEN_ATTR);
         BlkWriteString(w, "x");
         BlkWriteEnd(w);
         BlkWriteBlock(w, &kV, BLKOPEN_ATTR);
         BlkWriteI4(w, &seven, 1);
         BlkWriteEnd(w);
         BlkWriteEnd(w);
       },
       "<item name=\"x\" v=\"7\"/>\n"},
      {"attribute runs", BLK_FORM_XML,
       [](BlkWrite w) {
         // The same line filling inside an attribute: five values take 10 characters, six more
         // bring the fill to 22, and the last run goes on a new line. An XML parser turns that
         // line feed into a space, which still separates numbers. 10, 11 and 12 show as a, b and
         // c.
         const uint32_t v[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
         BlkWriteBlock(w, &kItem, 0);
         BlkWriteBlock(w, &kAB, BLKOPEN_ATTR);
         BlkWriteU4(w, v, 5);
         BlkWriteU4(w, v + 5, 6);
         BlkWriteU4(w, v + 11, 1);
         BlkWriteEnd(w);
         BlkWriteEnd(w);
       },
       "<item ab=\"1 2 3 4 5 6 7 8 9 a b\nc\"/>\n"},
      {"a line feed string before the children", BLK_FORM_XML,
       [](BlkWrite w) {
         BlkWriteBlock(w, &kList, 0);
         // The string's own line feed serves as the break before the first child. The expected
         // text has one line feed after <list>, not two, and the children keep their indentation.
         BlkWriteString(w, "\n");
         for (int i = 0; i < 2; i++) {
           BlkWriteBlock(w, &kItem, 0);
           BlkWriteEnd(w);
         }
         BlkWriteEnd(w);
       },
       "<list>\n  <item/>\n  <item/>\n</list>\n"},
      {"string escapes", BLK_FORM_XML,
       [](BlkWrite w) {
         BlkWriteBlock(w, &kS, 0);
         // XML 1.0 has no way to hold the characters 1 and 0x1F, so they are dropped, while the
         // tab stays. The carriage return becomes &#13; because a parser would turn a raw CR LF
         // into LF. Writing > as an entity keeps "]]>" out of the text, where XML forbids it.
         BlkWriteString(w, "a]]>b \"q\" it's \x01\x1f\tx\r\ny");
         BlkWriteEnd(w);
       },
       "<s>a]]&gt;b &quot;q&quot; it's \tx&#13;\ny</s>\n"},
      {"attribute escapes", BLK_FORM_XML,
       [](BlkWrite w) {
         BlkWriteBlock(w, &kItem, 0);
         BlkWriteBlock(w, &kT, BLKOPEN_ATTR);
         // Parsers turn a raw tab or line break in an attribute into a space, so here all three
         // are written as references. The apostrophe may stay as it is because attributes are
         // written in double quotes.
         BlkWriteString(w, "a\tb\nc\rd&<>\"'");
         BlkWriteEnd(w);
         BlkWriteEnd(w);
       },
       "<item t=\"a&#9;b&#10;c&#13;d&amp;&lt;&gt;&quot;'\"/>\n"},
      {"values after a string, an identifier code", BLK_FORM_XML,
       [](BlkWrite w) {
         const int32_t v[] = {1, 2};
         BlkWriteBlock(w, &kS, 0);
         // No separator is put between a string and the numbers after it, hence ab1 2.
         BlkWriteString(w, "ab");
         BlkWriteI4(w, v, 2);
         BlkWriteEnd(w);
         BlkWriteBlock(w, &kK, 0);
         // An identifier code is written as the name of its definition.
         BlkWriteIDCode(w, &kScene);
         BlkWriteEnd(w);
       },
       "<s>ab1 2</s>\n<k>scene</k>\n"},
      {"integer formats", BLK_FORM_XML,
       [](BlkWrite w) {
         // Signed types are written in decimal, unsigned ones in lower-case hexadecimal with no
         // prefix. The fill runs across calls and types: "-1 127 " is 7, "-32768 " makes 14 and
         // "ff " makes 17, so beef starts a new line.
         const int8_t i1[] = {-1, 127};
         const int16_t i2[] = {-32768};
         const uint8_t u1[] = {255};
         const uint16_t u2[] = {0xBEEF};
         const uint32_t u4[] = {0, 0xFFFFFFFFu};
         BlkWriteBlock(w, &kN, 0);
         BlkWriteI1(w, i1, 2);
         BlkWriteI2(w, i2, 1);
         BlkWriteU1(w, u1, 1);
         BlkWriteU2(w, u2, 1);
         BlkWriteU4(w, u4, 2);
         BlkWriteEnd(w);
       },
       "<n>-1 127 -32768 ff\nbeef 0 ffffffff</n>\n"},
      {"document type", BLK_FORM_XMLFILE,
       [&](BlkWrite w) {
         BlkWriteXMLDocType(w, &kScene, pubIds);
         BlkWriteXMLDocType(w, &kScene, pubIds); /* once only */
         BlkWriteBlock(w, &kScene, 0);
         BlkWriteEnd(w);
       },
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<!DOCTYPE scene PUBLIC \"-//Orvan//Scene 1//EN\"\n\t\"scene.dtd\">\n<scene/>\n"},
      {"document type with one or no identifier", BLK_FORM_XMLFILE,
       [&](BlkWrite w) { BlkWriteXMLDocType(w, &kScene, oneId); },
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE scene PUBLIC \"-//Orvan//Scene 1//EN\" \"\">\n"},
      {"document type with no identifier", BLK_FORM_XMLFILE,
       [&](BlkWrite w) { BlkWriteXMLDocType(w, &kScene, noIds); },
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE scene>\n"},
      {"no document type without the declaration or after an element", BLK_FORM_XML,
       [&](BlkWrite w) {
         // This form writes no declaration, and then the document type is passed over without an
         // error.
         BlkWriteXMLDocType(w, &kScene, pubIds);
         BlkWriteBlock(w, &kScene, 0);
         BlkWriteEnd(w);
       },
       "<scene/>\n"},
      {"document type after an element", BLK_FORM_XMLFILE,
       [&](BlkWrite w) {
         // XML allows a document type before the first element alone, so this late call has to
         // leave the text unchanged.
         BlkWriteBlock(w, &kScene, 0);
         BlkWriteEnd(w);
         BlkWriteXMLDocType(w, &kScene, pubIds);
       },
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scene/>\n"},
      {"comments", BLK_FORM_XMLFILE,
       [](BlkWrite w) {
         // XML comments may not hold two hyphens in a row or end in one. A space goes between
         // neighbouring hyphens, so "here---" becomes "here- - -", and the space before --> keeps
         // the last one apart.
         BlkWriteXMLComment(w, "made -- here---");
         BlkWriteBlock(w, &kScene, 0);
         // While the start tag is open a comment has no place to go: closing the tag for it would
         // leave no room for the attribute v that follows. This comment and the next are dropped,
         // and neither is in the expected text.
         BlkWriteXMLComment(w, "start tag still open");
         BlkWriteBlock(w, &kV, BLKOPEN_ATTR);
         BlkWriteXMLComment(w, "inside an attribute");
         BlkWriteEnd(w);
         BlkWriteString(w, "t");
         BlkWriteXMLComment(w, "x\x01");
         BlkWriteEnd(w);
       },
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made - - here- - - -->\n<scene v=\"\">t<!-- x -->\n"
       "</scene>\n"},
      {"the declaration once for two top-level elements", BLK_FORM_XMLFILE,
       [](BlkWrite w) {
         // Shows that the declaration belongs to the stream and not to each top-level element.
         BlkWriteBlock(w, &kScene, 0);
         BlkWriteEnd(w);
         BlkWriteBlock(w, &kItem, 0);
         BlkWriteEnd(w);
       },
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scene/>\n<item/>\n"},
  };
  for (const WriteCase &c : cases) {
    // Each case gets its own writer and stream, so neither the line fill nor the written
    // declaration carries over to the next.
    XmlOut out(c.code);
    ASSERT_NE(out.w, nullptr);
    // The wrappers raise instead of returning, and Catch turns what was raised into a code, 0 if
    // nothing was.
    EXPECT_EQ(Catch([&] { c.write(out.w); }), 0) << c.what;
    EXPECT_EQ(out.text(), c.expected) << c.what;
    // Depth counts from 0 for the top-level block, so -1 means that the case has closed all it
    // opened.
    EXPECT_EQ(BlkWriteDepth(out.w), -1) << c.what;
  }
}

TEST(BlkXMLWriter, RefusalsWriteNothing) {
  XmlOut out(BLK_FORM_XML);
  // The slots are called directly here because the status 1 of a refusal is what has to be seen.
  ASSERT_EQ(OpenSlot(out.w, &kItem, 0), 0);
  ASSERT_EQ(OpenSlot(out.w, &kV, BLKOPEN_ATTR), 0);
  // At this point item and its attribute v are open, at depths 0 and 1, so the text ends inside
  // the quotes of v.
  std::string before = out.text();
  EXPECT_EQ(OpenSlot(out.w, &kS, 0), 1); // no child inside an attribute
  EXPECT_EQ(WriteStringSlot(out.w, "a"), 0);
  EXPECT_EQ(WriteStringSlot(out.w, "b"), 1); // one string per attribute
  EXPECT_EQ(out.text(), before + "a");
  // Still the depth of v: the refused child has not added a level.
  EXPECT_EQ(BlkWriteDepth(out.w), 1);
  EXPECT_EQ(BlkWriteEnd(out.w), 0);
  // Opening a child closes the start tag of item, so no further attribute could follow.
  ASSERT_EQ(OpenSlot(out.w, &kList, BLKOPEN_ONELINE), 0);
  EXPECT_EQ(OpenSlot(out.w, &kS, 0), 1); // nor inside a one-line block
  EXPECT_EQ(BlkWriteEnd(out.w), 0);
  ASSERT_EQ(OpenSlot(out.w, &kChapter, 0), 0);
  ASSERT_EQ(OpenSlot(out.w, &kS, 0), 0);
  EXPECT_EQ(BlkWriteEnd(out.w), 1); // the new depth
  EXPECT_EQ(BlkWriteEnd(out.w), 0);
  // Closing item takes the depth to -1, yet the return value is 0, as it was for chapter. A 0
  // therefore does not tell whether a block is still open; BlkWriteDepth does.
  EXPECT_EQ(BlkWriteEnd(out.w), 0);
  EXPECT_EQ(BlkWriteEnd(out.w), 0); // nothing open: nothing done
  EXPECT_EQ(BlkWriteDepth(out.w), -1);
  EXPECT_EQ(out.text(), "<item v=\"a\">\n  <list/>\n  <chapter>\n    <s/>\n  </chapter>\n</item>\n");

  // Other writers write no document type and no comment.
  StrmWrite *s = MemStrmWriteCreate(0);
  BlkWrite bin = BlkWriteCreate(s, 0);
  EXPECT_EQ(Catch([&] {
              BlkWriteXMLComment(bin, "x");
              BlkWriteXMLDocType(bin, &kScene, nullptr);
            }),
            0);
  // Zero also shows that creating this writer puts nothing on the stream.
  EXPECT_EQ(s->size, 0u);
  BlkWriteDestroy(bin);
  StrmWriteDestroy(s);
}

TEST(BlkXMLWriter, OneByteSignsOfTheLanguageBecomeCharacterReferences) {
  // The Japanese set's degree sign is the one byte 0xDF.
  std::string saved = ParloLanguage();
  ParloSetLanguage("ja");
  std::string text;
  {
    XmlOut out(BLK_FORM_XML);
    EXPECT_EQ(Catch([&] {
                BlkWriteBlock(out.w, &kS, 0);
                // 0xDF by itself is not valid UTF-8. It comes out as the code point of the degree
                // sign, U+00B0, which is 176 in decimal.
                BlkWriteString(out.w, "20\xDF");
                BlkWriteEnd(out.w);
              }),
              0);
    text = out.text();
  }
  ParloSetLanguage(saved.c_str());
  EXPECT_EQ(text, "<s>20&#176;</s>\n");
}

// Numbers: the shortest text that reads back exactly (checked with the C
// library's strtod/strtof), and the "%g" text wherever "%g" is exact.
TEST(BlkXMLWriter, NumbersAreShortestAndKeepExactGText) {
  // A fixed seed, so each run tests the same numbers and a failure can be repeated.
  std::mt19937_64 rng(20240607);
  // Picked for their edges: both zeros, the smallest subnormal and the largest finite double, and
  // values on each side of where "%g" changes form, such as 0.0001 against 1e-5 and 300000 against
  // 1e6. 1234567 needs more than the six digits of "%g".
  std::vector<double> doubles = {0, -0.0, 10, 0.5, 0.1, 1e-5, 0.0001, 300000, 1e6, 1234567, 1.0 / 3,
                                 5e-324, 1.7976931348623157e308, 123456789012.0, -2.5e-7};
  std::vector<float> floats = {0.1f, 3.4028235e38f, 1.4e-45f, 16777216.0f, 0.3f, -7.25f};
  for (int i = 0; i < 3000; i++) {
    // Random bits reach all exponents, which a uniform range would not. Infinities and NaNs are
    // dropped because they have no text to compare.
    uint64_t bits = rng();
    double d;
    memcpy(&d, &bits, sizeof d);
    if (isfinite(d))
      doubles.push_back(d);
    uint32_t fbits = (uint32_t)rng();
    float f;
    memcpy(&f, &fbits, sizeof f);
    if (isfinite(f))
      floats.push_back(f);
    // Thousandths from -1000 to 1000. They have at most six significant digits, as in 999.999, so
    // "%g" is exact for them and they supply most of what gKept counts. The cast to a signed type
    // comes before the subtraction, which would otherwise wrap.
    doubles.push_back((double)((int64_t)(rng() % 2000001) - 1000000) / 1000.0);
  }
  XmlOut out(BLK_FORM_XML);
  ASSERT_EQ(Catch([&] {
              for (double d : doubles) {
                BlkWriteBlock(out.w, &kN, 0);
                BlkWriteFP8(out.w, &d, 1);
                BlkWriteEnd(out.w);
              }
              for (float f : floats) {
                BlkWriteBlock(out.w, &kN, 0);
                BlkWriteFP(out.w, &f, 1);
                BlkWriteEnd(out.w);
              }
            }),
            0);
  std::string text = out.text();
  size_t at = 0;
  // Hands out the written numbers one by one, going on from where the last call stopped. The loops
  // below must take one word per value in the order of writing, all doubles first, or the words
  // and values no longer match.
  auto next = [&]() {
    size_t open = text.find("<n>", at) + 3;
    size_t close = text.find("</n>", open);
    at = close;
    return text.substr(open, close - open);
  };
  int gKept = 0;
  for (double d : doubles) {
    std::string word = next();
    double back = strtod(word.c_str(), nullptr);
    // Compares bits, because == would accept 0 for -0.0.
    EXPECT_EQ(memcmp(&back, &d, sizeof d), 0) << word;
    char g[64];
    snprintf(g, sizeof g, "%g", d);
    // Subnormals are left out: "%g" gives 4.94066e-324 for the smallest one, which reads back
    // exactly although a single digit is enough. The sign test is for the zeros, which compare
    // equal.
    if ((d == 0 || isnormal(d)) && strtod(g, nullptr) == d && signbit(strtod(g, nullptr)) == signbit(d)) {
      EXPECT_EQ(word, g);
      gKept++;
    }
    // No shorter text reads back: p significant digits are the fewest that do.
    int p = 1;
    // Tries one digit, then two and so on: 0.5 stops at p = 1 with 5e-01. The search needs no test
    // at 17, since 17 significant digits identify any double.
    for (char e[64]; p < 17; p++) {
      snprintf(e, sizeof e, "%.*e", p - 1, d);
      if (strtod(e, nullptr) == d)
        break;
    }
    // Keeps the significant digits alone: the exponent is cut off, then zeros are stripped at both
    // ends, so 300000 counts as one digit and 0.0001 as one. For zero nothing is left; std::min
    // keeps the first erase within the string when no other digit is found.
    std::string digits;
    for (char c : word.substr(0, word.find('e')))
      if (c >= '0' && c <= '9')
        digits += c;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    digits.erase(digits.find_last_not_of('0') + 1);
    EXPECT_LE((int)digits.size(), p) << word;
  }
  // Guards the condition above: were it almost never true, the comparison with "%g" would pass
  // without testing anything.
  EXPECT_GT(gKept, 2000);
  for (float f : floats) {
    std::string word = next();
    float back = strtof(word.c_str(), nullptr);
    EXPECT_EQ(memcmp(&back, &f, sizeof f), 0) << word;
    char g[64];
    snprintf(g, sizeof g, "%g", (double)f);
    // isnormal is false for zero too, so no test of the sign is needed here. Reading back uses
    // strtof, as it is the float that must survive and not its value as a double.
    if (isnormal(f) && strtof(g, nullptr) == f) {
      EXPECT_EQ(word, g);
    }
  }
}

// ---- Writer: other tools read what it writes --------------------------------

const char *const kTricky[] = {
    "Tom & Jerry <1> \"quoted\" it's",
    "a]]>b ]] > ]]]>",
    "20\xC2\xB0 \xC2\xA9 2024 Orvan\xE2\x84\xA2",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 caf\xC3\xA9 \xF0\x9F\x98\x80",
    "line one\nline two\r\nthree\rfour\ttab",
    "  leading and trailing  ",
    "",
    "--> <!-- not a comment --> <![CDATA[ x ]]>",
};

// Puts each tricky string in three places with different rules: an attribute, the text of an
// element and a comment. The result serves the test against other tools and is a seed for the
// mutations.
std::string WriteTrickyDocument() {
  XmlOut out(BLK_FORM_XMLFILE);
  const char *ids[] = {"-//Orvan//Test 1//EN", "test.dtd", nullptr};
  const double d[] = {0.1, -1e300, 5e-324};
  EXPECT_EQ(Catch([&] {
              BlkWriteXMLDocType(out.w, &kScene, ids);
              BlkWriteXMLComment(out.w, "a comment -- with -- hyphens -");
              BlkWriteBlock(out.w, &kScene, 0);
              for (const char *t : kTricky) {
                BlkWriteBlock(out.w, &kItem, 0);
                BlkWriteBlock(out.w, &kT, BLKOPEN_ATTR);
                BlkWriteString(out.w, t);
                BlkWriteEnd(out.w);
                BlkWriteBlock(out.w, &kS, 0);
                BlkWriteString(out.w, t);
                BlkWriteEnd(out.w);
                BlkWriteBlock(out.w, &kN, 0);
                BlkWriteFP8(out.w, d, 3);
                BlkWriteEnd(out.w);
                // Strings such as "-->" must not end the comment early, or what follows would be
                // read as markup.
                BlkWriteXMLComment(out.w, t);
                BlkWriteEnd(out.w);
              }
              BlkWriteEnd(out.w);
            }),
            0);
  return out.text();
}

TEST(BlkXMLWriter, OtherToolsReadWhatItWrites) {
  ScratchDir dir("blkxml");
  std::string path = dir.Path("tricky.xml");
  std::string doc = WriteTrickyDocument();
  WriteWholeFile(path, doc);
  RunCommand("xmllint --noout " + path + " 2>&1");

  // ElementTree gives back every attribute and string exactly, as hex.
  static const char kScript[] =
      "import sys, xml.etree.ElementTree as ET\n"
      "root = ET.parse(sys.argv[1]).getroot()\n"
      "for item in root.findall('item'):\n"
      "    print(item.get('t').encode('utf-8').hex(), (item.find('s').text or '').encode('utf-8').hex())\n";
  // Hex keeps line breaks and spaces within the strings apart from those of the listing.
  // ElementTree gives None as the text of an empty element, which the script turns into '' for the
  // empty tricky string.
  WriteWholeFile(dir.Path("read.py"), kScript);
  std::string listing = RunCommand("/usr/bin/python3 " + dir.Path("read.py") + " " + path);
  std::string expected;
  for (const char *t : kTricky) {
    std::string hex;
    for (const char *p = t; *p; p++) {
      char b[3];
      // Without the cast a byte from 0x80 up could be a negative char and print as ffffffe6
      // instead of e6.
      snprintf(b, sizeof b, "%02x", (unsigned char)*p);
      hex += b;
    }
    expected += hex + " " + hex + "\n";
  }
  EXPECT_EQ(listing, expected);

  // And so does this reader.
  XmlIn in(doc);
  const BlkDef scene[] = {kScene, kNone}, item[] = {kItem, kNone}, t[] = {kT, kNone}, s[] = {kS, kNone},
               n[] = {kN, kNone};
  size_t i = 0;
  uint32_t id = 0;
  ASSERT_EQ(FindSlot(in.r, scene, 0, &id), 0);
  // Finding the next item passes over the comment left at the end of the last one. The loop also
  // ends on a failure, so the count after it is what shows that every item was seen.
  while (FindSlot(in.r, item, 0, &id) == 0) {
    ASSERT_LT(i, sizeof kTricky / sizeof *kTricky);
    KxResult status;
    ASSERT_EQ(FindSlot(in.r, t, BLKFIND_ATTRS, &id), 0);
    // Pieces of 5 bytes here and 7 for the element cut the same string at different places, also
    // inside characters of several bytes.
    EXPECT_EQ(ReadPieces(in.r, 5, &status), kTricky[i]);
    BlkReadEnd(in.r);
    ASSERT_EQ(FindSlot(in.r, s, 0, &id), 0);
    EXPECT_EQ(ReadPieces(in.r, 7, &status), kTricky[i]);
    BlkReadEnd(in.r);
    ASSERT_EQ(FindSlot(in.r, n, 0, &id), 0);
    double d[4];
    int32_t got = 0;
    // Asks for one value more than was written. Status 1 with a count of 3 shows that the list
    // ends there.
    EXPECT_EQ(ValuesSlot(in.r, BLKREAD_SLOT_FP8, d, 4, &got), 1);
    ASSERT_EQ(got, 3);
    EXPECT_EQ(d[0], 0.1);
    EXPECT_EQ(d[1], -1e300);
    EXPECT_EQ(d[2], 5e-324);
    BlkReadEnd(in.r);
    BlkReadEnd(in.r);
    i++;
  }
  EXPECT_EQ(i, sizeof kTricky / sizeof *kTricky);
}

// ---- Reader ------------------------------------------------------------------

TEST(BlkXMLReader, ReadsTheWorkedExample) {
  XmlIn in(kWorkedExample);
  const BlkDef scene[] = {kScene, kNone}, version[] = {kVersion, kNone},
               content[] = {kName, kSize, kCount, kEmpty, kNone};
  int32_t v = 0;
  uint32_t u = 0;
  double d[3] = {0, 0, 0};
  char name[32];
  ASSERT_EQ(Catch([&] {
              EXPECT_EQ(BlkFindBlock(in.r, scene, 0), kScene.id);
              EXPECT_EQ(BlkFindBlock(in.r, version, BLKFIND_ATTRS), kVersion.id);
              EXPECT_EQ(BlkReadI4(in.r, &v, 1), 1);
              BlkReadEnd(in.r);
              // The end of the attributes has an id of its own, which is not the 0 that
              // BlkFindBlock gives when an element has no more children.
              EXPECT_EQ(BlkFindBlock(in.r, version, BLKFIND_ATTRS), BLK_ID_ATTRSDONE);
              EXPECT_EQ(BlkFindBlock(in.r, content, 0), kName.id);
              // Eight characters and the terminating zero.
              EXPECT_EQ(BlkReadString(in.r, name, sizeof name, 0), 9);
              BlkReadEnd(in.r);
              EXPECT_EQ(BlkFindBlock(in.r, content, 0), kSize.id);
              EXPECT_EQ(BlkReadFP8(in.r, d, 2), 2);
              // Reading past the last number is not an error, it gives a count of 0.
              EXPECT_EQ(BlkReadFP8(in.r, d + 2, 1), 0);
              BlkReadEnd(in.r);
              EXPECT_EQ(BlkFindBlock(in.r, content, 0), kCount.id);
              EXPECT_EQ(BlkReadU4(in.r, &u, 1), 1);
              BlkReadEnd(in.r);
              EXPECT_EQ(BlkFindBlock(in.r, content, 0), kEmpty.id);
              BlkReadEnd(in.r);
              // After the last child the find gives 0 but leaves scene open at depth 0. The caller
              // still has to end it.
              EXPECT_EQ(BlkFindBlock(in.r, content, 0), 0u);
              EXPECT_EQ(BlkReadDepth(in.r), 0);
              BlkReadEnd(in.r);
              EXPECT_EQ(BlkReadDepth(in.r), -1);
              EXPECT_EQ(BlkFindBlock(in.r, scene, 0), 0u);
            }),
            0);
  EXPECT_EQ(v, 3);
  EXPECT_STREQ(name, "My scene");
  EXPECT_EQ(d[0], 10);
  EXPECT_EQ(d[1], 0.5);
  EXPECT_EQ(u, 255u);
}

// Reads the one string of the first element named s (found anywhere below
// the top-level element named r), as a whole.
std::string StringOf(const std::string &doc) {
  XmlIn in(doc);
  const BlkDef r[] = {{1, "r"}, kNone}, s[] = {kS, kNone};
  uint32_t id;
  KxResult status;
  // A marker no case expects, so an element that was not found cannot pass for the empty string of
  // the last two cases.
  if (FindSlot(in.r, r, 0, &id) != 0 || FindSlot(in.r, s, 0, &id) != 0)
    return "<not found>";
  // Pieces of 3 bytes make longer characters and text on both sides of markup cross from one piece
  // to the next.
  return ReadPieces(in.r, 3, &status);
}

TEST(BlkXMLReader, CharactersAndMarkup) {
  using namespace std::string_literals;
  // References that name no character read as X, one for each: an unknown name, the surrogate
  // D800, zero, a number above 10FFFF, a letter in a decimal number and an empty name give six. CR
  // LF becomes one line feed while a lone CR is kept, names match in either case, and a zero byte
  // ends the string.
  const struct {
    // A std::string, because a plain char pointer would end the document at the zero byte. That
    // case also needs the s suffix to keep its full length.
    std::string doc; // may hold a zero byte
    const char *expected;
  } cases[] = {
      {"<r><s>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#X43;&#x1F600;</s></r>", "<>&\"'ABC\xF0\x9F\x98\x80"},
      {"<r><s>&deg;&copy;&trade;</s></r>", "\xC2\xB0\xC2\xA9\xE2\x84\xA2"},
      {"<r><s>&bogus;&#xD800;&#0;&#x110000;&#12a;&;</s></r>", "XXXXXX"},
      {"<r><s>&abcdefghijklmnopqrstuvwxyz;</s></r>", "Xuvwxyz;"}, // cut after 19, the 20th lost
      {"<r><s>a & b</s></r>", "a X b"},                          // a bare & reads as X, nothing more lost
      {"<r><s>a\r\nb\rc</s></r>", "a\nb\rc"},
      {"<r><s>a<![CDATA[<b>&amp;]]]]>c</s></r>", "a<b>&amp;]]c"},
      {"<R><S>Case</S></R>", "Case"},
      {"<r><s>before<!-- c --><?pi x?>after</s></r>", "beforeafter"},
      {"<r><x><s>skipped</s></x><s>kept</s></r>", "kept"},
      {"<r><s>ab\0cd</s></r>"s, "ab"},
      {"<r><!DOCTYPE r [<!ENTITY x \"y\">]><?pi <s>no</s>?><s>yes</s></r>", "yes"},
      {"<r><!----><s>after an empty comment</s></r>", "after an empty comment"},
      {"<r><s/><s>not this</s></r>", ""}, // an empty-element tag holds the empty string
      {"<r><s /><s>not this</s></r>", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(StringOf(c.doc), c.expected) << c.doc;
}

TEST(BlkXMLReader, ValuesGoOnAcrossCDATACommentsAndInstructions) {
  // Written by the writer: values, a comment, more values.
  XmlOut out(BLK_FORM_XML);
  const int32_t v[] = {1, 2, 3, 4};
  ASSERT_EQ(Catch([&] {
              BlkWriteBlock(out.w, &kN, 0);
              BlkWriteI4(out.w, v, 2);
              BlkWriteXMLComment(out.w, "half way");
              BlkWriteI4(out.w, v + 2, 2);
              BlkWriteEnd(out.w);
            }),
            0);
  const std::pair<std::string, size_t> docs[] = {{out.text(), 4},
                                                  {"<n>1 <![CDATA[2 3]]><?p x?> 4<!-- c --> 5</n>", 5}};
  for (const auto &[doc, expected] : docs) {
    XmlIn in(doc);
    const BlkDef n[] = {kN, kNone};
    uint32_t id;
    ASSERT_EQ(FindSlot(in.r, n, 0, &id), 0);
    std::vector<int32_t> got;
    int32_t one, count = 1;
    // Reads one value per call, so each gap between numbers, whether a CDATA border, a comment or
    // an instruction, is also crossed between two calls. The count ends the loop: 0 means there is
    // no further value.
    while (count == 1) {
      ValuesSlot(in.r, BLKREAD_SLOT_I4, &one, 1, &count);
      if (count == 1)
        got.push_back(one);
    }
    ASSERT_EQ(got.size(), expected) << doc;
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_EQ(got[i], (int32_t)i + 1) << doc;
    EXPECT_EQ(BlkReadEnd(in.r), 0);
    EXPECT_EQ(BlkReadDepth(in.r), -1);
  }
}

TEST(BlkXMLReader, SkipsUnknownElementsWhole) {
  // Unknown elements are skipped with their nesting counted, also when they
  // hold elements of their own name, quoted "/" and ">", CDATA and comments.
  const char doc[] =
      "<root>"
      "<junk a=\"x/>y\" b='>'/>"
      "<a><a>inner</a><b>not this one</b><![CDATA[</a>]]><!-- </a> --></a>"
      "<b>this one</b>"
      "<c9/>"
      "<b>and this</b>"
      "</root><b>outside</b>";
  XmlIn in(doc);
  const BlkDef root[] = {{1, "root"}, kNone}, b[] = {{2, "b"}, kNone};
  uint32_t id;
  KxResult status;
  // Inside root, each find for b has to look at direct children alone. Taking the "/>" within the
  // quotes of junk for the end of the tag, or the b inside a for a child of root, would give the
  // wrong text.
  ASSERT_EQ(FindSlot(in.r, root, 0, &id), 0);
  ASSERT_EQ(FindSlot(in.r, b, 0, &id), 0);
  EXPECT_EQ(ReadPieces(in.r, 64, &status), "this one");
  EXPECT_EQ(BlkReadEnd(in.r), 0);
  ASSERT_EQ(FindSlot(in.r, b, 0, &id), 0);
  EXPECT_EQ(ReadPieces(in.r, 64, &status), "and this");
  EXPECT_EQ(BlkReadEnd(in.r), 0);
  // There is one more b in the document, but outside root, so the search must stop at </root>.
  // Once root is ended, the same find gives that element at the top level.
  EXPECT_EQ(FindSlot(in.r, b, 0, &id), 1);
  EXPECT_EQ(BlkReadEnd(in.r), 0);
  ASSERT_EQ(FindSlot(in.r, b, 0, &id), 0);
  EXPECT_EQ(ReadPieces(in.r, 64, &status), "outside");
}

TEST(BlkXMLReader, AttributesAndTheirEnd) {
  const char doc[] = "<Item skip=\"a/b\" N = 'it&apos;s' V=\"1 2 x\" w=\"7\"><v>9</v></Item>";
  XmlIn in(doc);
  // The attribute v and the child v share a name but have different ids, so the id shows which of
  // the two was found. The document spells Item, N and V in capitals, which must still match these
  // lower-case names.
  const BlkDef item[] = {kItem, kNone}, attrs[] = {{1, "n"}, {2, "v"}, kNone}, v[] = {{3, "v"}, kNone};
  uint32_t id = 0;
  KxResult status;
  int32_t values[4] = {0, 0, 0, 0}, got = -1;
  ASSERT_EQ(FindSlot(in.r, item, 0, &id), 0);
  // A value read while attributes remain reads nothing; a string read fails.
  EXPECT_EQ(ValuesSlot(in.r, BLKREAD_SLOT_I4, values, 1, &got), 1);
  EXPECT_EQ(got, 0);
  char buf[8];
  // Set to 5 beforehand, so that the 0 checked below has to come from the slot.
  int32_t length = 5;
  EXPECT_EQ(StringSlot(in.r, buf, sizeof buf, 0, &length), kFailed);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(Catch([&] { BlkReadString(in.r, buf, sizeof buf, 0); }), kFailed);

  // Steps over the unlisted attribute skip, and copes with the spaces round the equals sign and
  // with single quotes.
  ASSERT_EQ(FindSlot(in.r, attrs, BLKFIND_ATTRS, &id), 0);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(ReadPieces(in.r, 4, &status), "it's");
  EXPECT_EQ(FindSlot(in.r, attrs, 0, &id), 1); // nothing to find inside an attribute
  BlkReadEnd(in.r);
  ASSERT_EQ(FindSlot(in.r, attrs, BLKFIND_ATTRS, &id), 0);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(ValuesSlot(in.r, BLKREAD_SLOT_I4, values, 4, &got), 1);
  EXPECT_EQ(got, 2); // the read stops at the word that does not convert
  EXPECT_EQ(values[1], 2);
  // The unread x is dropped with the attribute, and the next find goes on with w.
  BlkReadEnd(in.r);
  // w is not in the list, so the find passes it and reports that the attributes are done. Then the
  // children can be read.
  ASSERT_EQ(FindSlot(in.r, attrs, BLKFIND_ATTRS, &id), 0);
  EXPECT_EQ(id, BLK_ID_ATTRSDONE);
  ASSERT_EQ(FindSlot(in.r, v, 0, &id), 0);
  EXPECT_EQ(ValuesSlot(in.r, BLKREAD_SLOT_I4, values, 1, &got), 0);
  EXPECT_EQ(values[0], 9);
  BlkReadEnd(in.r);
  BlkReadEnd(in.r);
  EXPECT_EQ(BlkReadDepth(in.r), -1);
}

TEST(BlkXMLReader, StringsInPiecesAndCut) {
  std::string text;
  for (int i = 0; i < 300; i++)
    text += (char)('a' + i % 26);
  text += "\xE6\x97\xA5"; // a character of three bytes at the end
  std::string doc = "<r><s>" + text + "</s><s>0123456789</s><s>\xE6\x97\xA5\xE6\x9C\xAC</s><t>after</t></r>";
  XmlIn in(doc);
  const BlkDef r[] = {{1, "r"}, kNone}, s[] = {kS, kNone}, t[] = {kT, kNone};
  // Used for two strings in turn. The second, shorter one must replace the first and not be added
  // to it.
  DString ds;
  DStringInit(&ds);
  char four[4];
  int32_t length = 0, present = -1;
  uint32_t id;
  ASSERT_EQ(Catch([&] {
              BlkFindBlock(in.r, r, 0);
              BlkFindBlock(in.r, s, 0);
              BlkReadStringDS(in.r, &ds);
              BlkReadEnd(in.r);
              BlkFindBlock(in.r, s, 0);
              // Four bytes hold "012" and the terminator. The wrapper gives back the stored
              // length, 4, which by itself does not tell a cut string from one that fits exactly;
              // the slot's BLK_S_CUT does.
              length = BlkReadString(in.r, four, sizeof four, 0);
            }),
            0);
  EXPECT_EQ(std::string(DStringString(&ds)), text);
  EXPECT_EQ(length, 4);
  EXPECT_STREQ(four, "012");
  // The cut string was consumed whole, and its status says so.
  BlkReadEnd(in.r);
  ASSERT_EQ(FindSlot(in.r, s, 0, &id), 0);
  // A character that does not fit whole is not split outside piece mode.
  EXPECT_EQ(StringSlot(in.r, four, sizeof four, 0, &length), BLK_S_CUT);
  EXPECT_EQ(length, 4);
  EXPECT_STREQ(four, "\xE6\x97\xA5");
  BlkReadEnd(in.r);
  ASSERT_EQ(FindSlot(in.r, t, 0, &id), 0);
  ASSERT_EQ(Catch([&] { present = BlkReadStringDSx(in.r, &ds); }), 0);
  EXPECT_EQ(present, 1);
  EXPECT_STREQ(DStringString(&ds), "after");
  DStringFree(&ds);
}

TEST(BlkXMLReader, NestingBeyondTheLimitFails) {
  std::string doc;
  for (int i = 0; i < 50; i++)
    doc += "<n>";
  XmlIn in(doc);
  const BlkDef n[] = {kN, kNone};
  uint32_t id;
  // Opens as many levels as are allowed, at depths 0 to BLK_MAX_DEPTH - 1. The document must hold
  // more start tags than that, or the next find would fail to find one instead of hitting the
  // limit.
  for (int i = 0; i < BLK_MAX_DEPTH; i++)
    ASSERT_EQ(FindSlot(in.r, n, 0, &id), 0) << i;
  EXPECT_EQ(FindSlot(in.r, n, 0, &id), kFailed);
  // The failed find has opened nothing, so exactly BLK_MAX_DEPTH calls of BlkReadEnd remain to be
  // made.
  EXPECT_EQ(BlkReadDepth(in.r), BLK_MAX_DEPTH - 1);
  EXPECT_EQ(Catch([&] { BlkFindBlock(in.r, n, 0); }), kFailed);
  // The document has no end tags, yet each level can be ended without an error.
  for (int i = 0; i < BLK_MAX_DEPTH; i++)
    EXPECT_EQ(BlkReadEnd(in.r), 0);
  EXPECT_EQ(BlkReadDepth(in.r), -1);
}

// ---- Reader against ElementTree ------------------------------------------------

enum : uint32_t { C0 = 1, C1, C2, C3, C4, LI, LH, LD, LS, LE, AI, AS, AD };
const BlkDef kElements[] = {{C0, "c0"}, {C1, "c1"}, {C2, "c2"}, {C3, "c3"}, {C4, "c4"}, {LI, "i"},
                            {LH, "h"},  {LD, "d"},  {LS, "s"},  {LE, "e"},  kNone};
const BlkDef kAttributes[] = {{AI, "ai"}, {AS, "as"}, {AD, "ad"}, kNone};

const char *NameOf(uint32_t id) {
  for (const BlkDef *d = kElements; d->id; d++)
    if (d->id == id)
      return d->name;
  for (const BlkDef *d = kAttributes; d->id; d++)
    if (d->id == id)
      return d->name;
  return "?";
}

// Walks a document through the slots and lists what it finds in the form of
// the oracle (see oracles/xmldocs.py).  Every slot result is checked to be
// one the slot may give; the number of calls is bounded, so a reader that
// stops making progress fails instead of hanging.
struct Walker {
  explicit Walker(BlkRead reader) : r(reader) {}
  BlkRead r;
  std::string out;
  // Shared by the whole walk with all its nested calls, and large enough that a reader which moves
  // on does not use it up.
  int64_t budget = 2000000;
  bool failed = false; // a failure code came back (malformed input)
  std::string fault;   // a result no slot may give, or no progress

  // Asked before each slot call. After a failure, a fault or a spent budget it gives false, so all
  // loops end and the nested Element calls return without touching the reader again.
  bool Spend() {
    if (--budget < 0 && fault.empty())
      fault = "no progress";
    return fault.empty() && !failed;
  }
  // kFailed is kept apart from a fault: malformed input may cause it, and the walk just stops. Any
  // other code outside the list is a fault, and the first one is kept because later ones may
  // follow from it.
  void Check(KxResult rc, std::initializer_list<KxResult> allowed, const char *slot) {
    for (KxResult a : allowed)
      if (rc == a)
        return;
    if (rc == kFailed) {
      failed = true;
      return;
    }
    if (fault.empty())
      fault = std::string(slot) + " gave " + std::to_string(rc);
  }
  void Values(char kind) {
    // Lives outside the loop so that values of a later batch are also separated from those before.
    bool first = true;
    for (;;) {
      if (!Spend())
        return;
      union {
        int32_t i[8];
        uint32_t u[8];
        double d[8];
      } v;
      int32_t got = 0;
      int32_t slot = kind == 'i' ? BLKREAD_SLOT_I4 : kind == 'h' ? BLKREAD_SLOT_U4 : BLKREAD_SLOT_FP8;
      KxResult rc = ValuesSlot(r, slot, &v, 8, &got);
      Check(rc, {0, 1}, "values");
      // Checked before the count is used: a wrong one would make the loop below read past the
      // eight entries of v.
      if (got < 0 || got > 8) {
        fault = "values count";
        return;
      }
      for (int32_t k = 0; k < got; k++) {
        if (!first)
          out += ' ';
        first = false;
        if (kind == 'i') {
          out += std::to_string(v.i[k]);
        } else if (kind == 'h') {
          out += std::to_string(v.u[k]);
        } else {
          // Lists the bytes of the double, so the comparison is exact to the last bit and does not
          // depend on how a number is printed.
          unsigned char b[8];
          memcpy(b, &v.d[k], 8);
          char hex[17];
          for (int j = 0; j < 8; j++)
            snprintf(hex + 2 * j, 3, "%02x", b[j]);
          out += hex;
        }
      }
      // A batch that is not full ends the list. A full one may be followed by more, so a list of
      // exactly eight takes a second call that gives none.
      if (got < 8)
        return;
    }
  }
  void String() {
    std::string s;
    char buf[16];
    for (;;) {
      if (!Spend())
        return;
      // The preset -1 turns a slot that never sets the length into a fault.
      int32_t length = -1;
      KxResult rc = StringSlot(r, buf, sizeof buf, BLKSTR_PIECE, &length);
      Check(rc, {0, BLK_S_MORE}, "string");
      if (length < 0 || length > (int32_t)sizeof buf) {
        fault = "string length";
        return;
      }
      if (rc == BLK_S_MORE) {
        s.append(buf, (size_t)length);
        continue;
      }
      if (rc == 0 && length > 0)
        s.append(buf, (size_t)length - 1);
      break;
    }
    // Hex keeps line breaks in the text from looking like lines of the listing.
    for (unsigned char c : s) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", c);
      out += hex;
    }
  }
  void Leaf(uint32_t id) {
    char kind = id == LI || id == AI ? 'i' : id == LH ? 'h' : id == LD || id == AD ? 'd' : 's';
    if (kind == 's')
      String();
    else
      Values(kind);
  }
  void End() {
    if (!Spend())
      return;
    Check(BlkReadEnd(r), {0}, "end");
  }
  // Attributes come first, since content cannot be read while any are left. The element itself
  // stays open for the caller to end. As an example, <c1 ai="1 2"><i>3</i></c1> is listed on the
  // lines <c1, @ai 1 2, <i, i 3, > and >.
  void Element(uint32_t id) {
    out += std::string("<") + NameOf(id) + "\n";
    for (;;) {
      if (!Spend())
        return;
      uint32_t a = 0;
      KxResult rc = FindSlot(r, kAttributes, BLKFIND_ATTRS, &a);
      Check(rc, {0, 1}, "find attribute");
      // Status 0 with BLK_ID_ATTRSDONE is the usual way out. Status 1 or a failure ends the loop
      // as well.
      if (rc != 0 || a == BLK_ID_ATTRSDONE)
        break;
      out += std::string("@") + NameOf(a) + " ";
      Leaf(a);
      out += "\n";
      End();
    }
    if (id >= LI) {
      out += std::string(NameOf(id)) + " ";
      if (id != LE)
        Leaf(id);
      out += "\n";
    } else {
      for (;;) {
        if (!Spend())
          return;
        uint32_t c = 0;
        KxResult rc = FindSlot(r, kElements, 0, &c);
        Check(rc, {0, 1}, "find element");
        if (rc != 0)
          break;
        // The recursion is as deep as the nesting of the document, which the reader limits by
        // failing beyond BLK_MAX_DEPTH.
        Element(c);
        End();
      }
    }
    out += ">\n";
  }
  void Document() {
    uint32_t id = 0;
    while (Spend()) {
      KxResult rc = FindSlot(r, kElements, 0, &id);
      Check(rc, {0, 1}, "find top");
      if (rc != 0)
        break;
      Element(id);
      End();
    }
  }
};

TEST(BlkXMLReader, ReadsRandomDocumentsAsElementTreeDoes) {
  ScratchDir dir("blkxml-docs");
  const int kDocs = 200;
  RunCommand("/usr/bin/python3 " + SourcePath("brevik/tests/oracles/xmldocs.py") + " " + dir.path() + " " +
             std::to_string(kDocs) + " 1804");
  for (int n = 0; n < kDocs; n++) {
    std::string doc = ReadWholeFile(dir.Path(("doc_" + std::to_string(n) + ".xml").c_str()));
    std::string expected = ReadWholeFile(dir.Path(("doc_" + std::to_string(n) + ".txt").c_str()));
    // An empty document would match an empty listing and test nothing.
    ASSERT_FALSE(doc.empty());
    XmlIn in(doc);
    Walker walk(in.r);
    walk.Document();
    EXPECT_EQ(walk.fault, "") << "doc_" << n;
    EXPECT_FALSE(walk.failed) << "doc_" << n;
    EXPECT_EQ(walk.out, expected) << "doc_" << n;
    if (walk.out != expected)
      break; // one listing is enough to read
  }
}

// ---- Encodings ---------------------------------------------------------------

TEST(BlkXMLReader, DeclaredEncodingsConvertToUTF8) {
  const struct {
    const char *declared; // as the document names it
    const char *iconv;    // as iconv names it
    const char *text;     // UTF-8
    const char *ref;      // a character reference and its character
    const char *refText;
  } cases[] = {
      {"Shift_JIS", "SHIFT_JIS",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x80\x82"
       "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A\xEF\xBD\xB1\xEF\xBD\xB2 ABC",
       "&#x65E5;", "\xE6\x97\xA5"},
      {"'Shift_JIS'", "SHIFT_JIS", "\xE6\x9D\xB1\xE4\xBA\xAC", "&#26412;", "\xE6\x9C\xAC"},
      {"EUC-KR", "EUC-KR", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEB\xAC\xB8\xEC\x9E\xA5", "&#xD55C;",
       "\xED\x95\x9C"},
      {"GB2312", "GB2312", "\xE4\xB8\xAD\xE6\x96\x87\xE7\xAE\x80\xE4\xBD\x93\xE5\xAD\x97", "&#x4E2D;",
       "\xE4\xB8\xAD"},
      {"Big5", "BIG5", "\xE4\xB8\xAD\xE6\x96\x87\xE7\xB9\x81\xE9\xAB\x94\xE5\xAD\x97", "&#x9AD4;",
       "\xE9\xAB\x94"},
      {"ISO-8859-1", "ISO-8859-1", "caf\xC3\xA9 na\xC3\xAFve \xC3\x85ngstr\xC3\xB6m", "&#xE9;", "\xC3\xA9"},
      {"windows-1252", "WINDOWS-1252", "5 \xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D", "&#233;", "\xC3\xA9"},
  };
  ScratchDir dir("blkxml-enc");
  for (const auto &c : cases) {
    // One case brings its own single quotes to cover that form of the declaration; the others get
    // double quotes here.
    std::string q = c.declared[0] == '\'' ? "" : "\"";
    // The reference is plain ASCII and passes through iconv unchanged. It names a Unicode
    // character, so the reader must join converted bytes and a code point that needs no conversion
    // in one string.
    std::string utf8 = "<?xml version=\"1.0\" encoding=" + q + c.declared + q + "?>\n<doc><s>" +
                       std::string(c.text) + c.ref + "</s><t v=\"" + c.text + "\"/></doc>\n";
    WriteWholeFile(dir.Path("utf8.xml"), utf8);
    RunCommand(std::string("iconv -f UTF-8 -t ") + c.iconv + " " + dir.Path("utf8.xml") + " > " +
               dir.Path("coded.xml"));
    std::string coded = ReadWholeFile(dir.Path("coded.xml"));
    // If iconv had changed nothing, the reader would pass without converting a byte.
    ASSERT_NE(coded, utf8) << c.declared;

    XmlIn in(coded);
    // Set before anything is read. The strings below are expected in UTF-8 whatever encoding the
    // document declares.
    ASSERT_EQ(XCOM_METHOD(in.r, BLKREAD_SLOT_ENCTO, BlkReadSetFunc)(in.r, 2), 0);
    const BlkDef doc[] = {{1, "doc"}, kNone}, s[] = {kS, kNone}, t[] = {kT, kNone}, v[] = {kV, kNone};
    DString ds;
    DStringInit(&ds);
    char buf[256];
    ASSERT_EQ(Catch([&] {
                BlkFindBlock(in.r, doc, 0);
                BlkFindBlock(in.r, s, 0);
                BlkReadString(in.r, buf, sizeof buf, 0);
                BlkReadEnd(in.r);
                BlkFindBlock(in.r, t, 0);
                BlkFindBlock(in.r, v, BLKFIND_ATTRS);
                BlkReadStringDS(in.r, &ds);
              }),
              0)
        << c.declared;
    EXPECT_EQ(std::string(buf), std::string(c.text) + c.refText) << c.declared;
    // Pieces are converted as a whole.
    EXPECT_EQ(std::string(DStringString(&ds)), c.text) << c.declared;
    DStringFree(&ds);
  }
}

// A string of a Western document reads the same in one call and in pieces
// (BlkReadStringDS and BlkReadStringDSx gather several pieces of it), with
// iconv's UTF-8 as the oracle.
TEST(BlkXMLReader, WesternStringsReadAlikeWholeAndInPieces) {
  const struct {
    const char *declared, *iconv, *text;
  } cases[] = {
      {"windows-1252", "WINDOWS-1252", "5\xE2\x82\xAC \xE2\x80\x9Cna\xC3\xAFve\xE2\x80\x9D \xE2\x80\x94 "},
      {"ISO-8859-1", "ISO-8859-1", "caf\xC3\xA9 \xC3\x85ngstr\xC3\xB6m \xC2\xA9 \xC3\xBF "},
  };
  ScratchDir dir("blkxml-western");
  for (const auto &c : cases) {
    const char *declared = c.declared;
    std::string text;
    // At least 400 bytes, long enough that the two DString readers need several pieces.
    while (text.size() < 400)
      text += c.text;
    // Three equal strings, one for each way of reading: BlkReadString, BlkReadStringDS and
    // BlkReadStringDSx.
    std::string doc = std::string("<?xml version=\"1.0\" encoding=\"") + declared + "\"?>\n<doc><s>" + text +
                      "</s><s>" + text + "</s><s>" + text + "</s></doc>\n";
    WriteWholeFile(dir.Path("utf8.xml"), doc);
    std::string coded = RunCommand(std::string("iconv -f UTF-8 -t ") + c.iconv + " " + dir.Path("utf8.xml"));
    ASSERT_NE(coded, doc) << declared;

    XmlIn in(coded);
    ASSERT_EQ(XCOM_METHOD(in.r, BLKREAD_SLOT_ENCTO, BlkReadSetFunc)(in.r, 2), 0);
    const BlkDef docDef[] = {{1, "doc"}, kNone}, s[] = {kS, kNone};
    // Far larger than the text, so the read in one call is not cut.
    std::vector<char> whole(4 * text.size());
    DString ds, dsx;
    DStringInit(&ds);
    DStringInit(&dsx);
    int32_t present = 0;
    ASSERT_EQ(Catch([&] {
                BlkFindBlock(in.r, docDef, 0);
                BlkFindBlock(in.r, s, 0);
                BlkReadString(in.r, whole.data(), (int32_t)whole.size(), 0);
                BlkReadEnd(in.r);
                BlkFindBlock(in.r, s, 0);
                BlkReadStringDS(in.r, &ds);
                BlkReadEnd(in.r);
                BlkFindBlock(in.r, s, 0);
                present = BlkReadStringDSx(in.r, &dsx);
                BlkReadEnd(in.r);
              }),
              0)
        << declared;
    EXPECT_EQ(std::string(whole.data()), text) << declared;
    EXPECT_EQ(std::string(DStringString(&ds)), text) << declared;
    EXPECT_EQ(present, 1);
    EXPECT_EQ(std::string(DStringString(&dsx)), text) << declared;
    DStringFree(&ds);
    DStringFree(&dsx);
  }
}

TEST(BlkXMLReader, OnlyTheDeclarationNamesTheEncoding) {
  // An instruction after the declaration leaves the encoding as declared.
  const char sjis[] = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><?app data?><r><s>\x93\xFA</s></r>";
  XmlIn in(sjis);
  ASSERT_EQ(XCOM_METHOD(in.r, BLKREAD_SLOT_ENCTO, BlkReadSetFunc)(in.r, 2), 0);
  const BlkDef r[] = {{1, "r"}, kNone}, s[] = {kS, kNone};
  uint32_t id;
  char buf[16];
  int32_t length;
  ASSERT_EQ(FindSlot(in.r, r, 0, &id), 0);
  ASSERT_EQ(FindSlot(in.r, s, 0, &id), 0);
  EXPECT_EQ(StringSlot(in.r, buf, sizeof buf, 0, &length), 0);
  EXPECT_STREQ(buf, "\xE6\x97\xA5");
}

// ---- Bad input, failing streams, failing allocations -------------------------

TEST(BlkXMLReader, MutatedDocumentsGiveCodesOnly) {
  std::vector<std::string> seeds = {
      kWorkedExample,
      WriteTrickyDocument(),
      "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><!DOCTYPE c0 [<!ENTITY deg \"&#176;\">]>"
      "<c0 ai=\"1 2\" as='x'><i>1 2 3</i><h>ff</h><d>0.5 1e3</d><s>a&amp;b<![CDATA[<c>]]>&#x41;</s>"
      "<u><u>x</u></u><!-- c --><?pi x?><e/><c1><c2><s>deep</s></c2></c1></c0>",
  };
  std::mt19937 rng(1804);
  // Mostly the characters that XML gives a meaning, with a zero byte in the middle and bytes that
  // are not valid UTF-8 by themselves. Taking 1 from sizeof drops the closing terminator but keeps
  // that zero.
  const char kAlphabet[] = "<>/&;\"'=![]-?#x \n\r\t\0aZ9\x80\xE6\xFF";
  int rounds = 0;
  for (int round = 0; round < 400; round++) {
    std::string doc = seeds[(size_t)round % seeds.size()];
    int edits = 1 + (int)(rng() % 8);
    // An erase or a cut can leave the document empty, and the remainder by its size below would
    // then divide by zero.
    for (int e = 0; e < edits && !doc.empty(); e++) {
      size_t at = rng() % doc.size();
      char c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
      // Overwrites a byte, inserts one, erases up to 16, cuts the rest off, or copies up to 63
      // bytes from elsewhere in the document, which can repeat or nest markup.
      switch (rng() % 5) {
      case 0: doc[at] = c; break;
      case 1: doc.insert(doc.begin() + (long)at, c); break;
      case 2: doc.erase(at, 1 + rng() % 16); break;
      case 3: doc.resize(at); break;
      default: doc.insert(at, doc.substr(rng() % doc.size(), rng() % 64)); break;
      }
    }
    XmlIn in(doc);
    ASSERT_NE(in.r, nullptr);
    XCOM_METHOD(in.r, BLKREAD_SLOT_ENCTO, BlkReadSetFunc)(in.r, 2);
    Walker walk(in.r);
    walk.Document();
    // walk.failed is left unchecked, as kFailed is a proper answer to a broken document. A code
    // that no slot may give or a reader that stands still is not.
    EXPECT_EQ(walk.fault, "") << "round " << round;
    // A walk that stopped early leaves levels open, and each must still end without an error. The
    // rest of the budget keeps this loop finite.
    while (BlkReadDepth(in.r) >= 0 && walk.budget-- > 0)
      EXPECT_EQ(BlkReadEnd(in.r), 0);
    rounds++;
  }
  EXPECT_EQ(rounds, 400);
}

// A read stream that delivers `good` bytes of data and then fails.
struct FailingRead {
  // Must stay the first member: Read gets a pointer to it and casts that back to the whole object.
  StrmRead s;
  std::string data;
  size_t at = 0, good;
  static uint32_t Read(StrmRead *s, void *buffer, int32_t n) {
    FailingRead *f = reinterpret_cast<FailingRead *>(s);
    // The failure starts at the first read after the good bytes. It is both recorded in the stream
    // and raised.
    if (f->at >= f->good) {
      s->error = (uint32_t)kFailed;
      CkptRecover(kFailed);
      return 0;
    }
    // A read that reaches past the good part is cut short instead of failing: with 1500 good
    // bytes, a request for 1000 is met, the next one gets 500, and the third fails.
    size_t k = std::min((size_t)n, f->good - f->at);
    memcpy(buffer, f->data.data() + f->at, k);
    f->at += k;
    return (uint32_t)k;
  }
  FailingRead(const std::string &d, size_t goodBytes) : data(d), good(goodBytes) {
    memset(&s, 0, sizeof s);
    s.read = Read;
    // Promises the full size although fewer bytes will come, so the failure takes the reader by
    // surprise.
    s.left = d.size();
  }
};

// A write stream that fails every write without raising (as a stream does
// when its caller has no frame).
KxResult FailingWrite(StrmWrite *, const void *, int32_t) { return kFailed; }

TEST(BlkXMLStreams, FailuresAreReported) {
  // The 3000 spaces push <s> far beyond the 1500 good bytes, while <r> is within them.
  std::string doc = "<r>" + std::string(3000, ' ') + "<s>late</s></r>";
  FailingRead failing(doc, 1500);
  BlkRead r = BlkReadCreate(&failing.s, BLK_FORM_XMLFILE);
  ASSERT_NE(r, nullptr);
  const BlkDef list[] = {{1, "r"}, kS, kNone};
  uint32_t id;
  EXPECT_EQ(FindSlot(r, list, 0, &id), 0); // <r> lies in the good part
  EXPECT_EQ(FindSlot(r, list, 0, &id), kFailed);
  EXPECT_EQ(Catch([&] { BlkFindBlock(r, list, 0); }), kFailed);
  BlkReadDestroy(r);

  StrmWrite ws;
  memset(&ws, 0, sizeof ws);
  ws.write = FailingWrite;
  BlkWrite w = BlkWriteCreate(&ws, BLK_FORM_XMLFILE);
  ASSERT_NE(w, nullptr);
  // The declaration and the start tag are due here, and the slot has to hand back the stream's
  // code instead of losing it.
  EXPECT_EQ(OpenSlot(w, &kScene, 0), kFailed);
  EXPECT_EQ(Catch([&] { BlkWriteString(w, "x"); }), kFailed);
  EXPECT_EQ(Catch([&] { BlkWriteXMLComment(w, "x"); }), kFailed);
  BlkWriteDestroy(w);
}

// Run again and again with allocations failing, so each object is armed for release as soon as it
// exists. If a step that can raise came in between, a failure there would leak the object.
void WriteAndReadXML(void *) {
  StrmWrite *s = MemStrmWriteCreate(0);
  if (!s)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Arm1<StrmWrite *, StrmWriteDestroy>, s);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_XMLFILE);
  if (!w)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Arm1<BlkWrite, BlkWriteDestroy>, w);
  // The slots return their codes, and CkptRecover raises a failure so that it leaves this function
  // the same way as one from the wrappers.
  CkptRecover(XCOM_METHOD(w, BLKWRITE_SLOT_ENCFROM, BlkWriteSetFunc)(w, 2));
  CkptRecover(XCOM_METHOD(w, BLKWRITE_SLOT_ENCTO, BlkWriteSetFunc)(w, 2));
  WorkedExample(w);
  BlkWriteBlock(w, &kS, 0);
  BlkWriteString(w, "caf\xC3\xA9");
  BlkWriteEnd(w);

  // The stream s keeps its own data; the reader works on a copy, so each of the two is released by
  // itself.
  StrmRead *in = MemStrmReadCreate(s->data, s->size, MEMSTRM_COPY);
  if (!in)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Arm1<StrmRead *, StrmReadDestroy>, in);
  BlkRead r = BlkReadCreate(in, BLK_FORM_XMLFILE);
  if (!r)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Arm1<BlkRead, BlkReadDestroy>, r);
  CkptRecover(XCOM_METHOD(r, BLKREAD_SLOT_ENCTO, BlkReadSetFunc)(r, 2));
  const BlkDef list[] = {kScene, kS, kNone};
  // KXe_FAILED marks a wrong result, which is thus told apart from the out-of-memory failures that
  // the sweep brings about.
  if (BlkFindBlock(r, list, 0) != kScene.id)
    CkptRecover(KXe_FAILED);
  // Ends scene with all its children unread, so they have to be skipped before s can be found.
  BlkReadEnd(r);
  if (BlkFindBlock(r, list, 0) != kS.id)
    CkptRecover(KXe_FAILED);
  char buf[16];
  BlkReadString(r, buf, sizeof buf, 0);
  if (strcmp(buf, "caf\xC3\xA9") != 0)
    CkptRecover(KXe_FAILED);
}

TEST(BlkXMLStreams, AllocationFailuresReleaseEverything) {
  DbCapture quiet(0);
  EXPECT_GT(SweepAllocationFailures(WriteAndReadXML, nullptr), 0);
}

}  // namespace
