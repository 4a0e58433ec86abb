// Dynamic strings, formatting, callback reading, fixed buffers and ASCII helpers.
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/token.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <random>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

// Checks the growable string type against literal results, std::string and snprintf, along with
// the bounded-copy, markup, comparison and identifier helpers. Fixture tests share one string that
// starts without a buffer, and open further strings where the starting capacity matters. Errors
// are seen in two ways: as returned codes, or as raised ones that RunInCkptFrame turns back into a
// code. The reader callbacks record the sizes offered to them, so the growth of a read can be
// compared step by step. The last test runs a long chain of these calls while allocations fail.
class DStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCkptBlock();
    DStringInit(&ds);
  }
  void TearDown() override { DStringFree(&ds); }
  DString ds;
};

TEST_F(DStringTest, FreshStringReadsEmpty) {
  EXPECT_STREQ(DStringString(&ds), "");
  EXPECT_EQ(DStringLength(&ds), 0);
  // Null and "" both count as the same text as a string that has no buffer yet.
  EXPECT_EQ(DStringIsSame(&ds, nullptr), 1);
  EXPECT_EQ(DStringIsSame(&ds, ""), 1);
  EXPECT_EQ(DStringIsSame(&ds, "a"), 0);
  // None of these three may allocate or touch memory when there is no buffer, which the null check
  // below confirms.
  DStringClear(&ds);
  DStringUpperCase(&ds);
  DStringStripMarkup(&ds);
  EXPECT_EQ(ds.buffer, nullptr);
}

TEST_F(DStringTest, EditingOperations) {
  DStringAppendSep(&ds, ";", "a");
  EXPECT_STREQ(DStringString(&ds), "a");
  // The separator goes in only between two texts: the first call found an empty string and wrote
  // just "a".
  DStringAppendSep(&ds, ";", "a");
  EXPECT_STREQ(DStringString(&ds), "a;a");
  // An empty or null piece adds nothing, not even its separator.
  DStringAppendSep(&ds, ";", "");
  DStringAppendSep(&ds, ";", nullptr);
  EXPECT_STREQ(DStringString(&ds), "a;a");
  // Position -1 is the end of the string, so this insert appends.
  DStringInsert(&ds, "xy", -1);
  EXPECT_STREQ(DStringString(&ds), "a;axy");
  DStringInsert(&ds, "<", 0);
  DStringInsert(&ds, "|", 2);
  EXPECT_STREQ(DStringString(&ds), "<a|;axy");
  DStringReplace(&ds, "", 0, 1);
  EXPECT_STREQ(DStringString(&ds), "a|;axy");
  // Bytes 1 and 2, "|;", give way to three, so the tail "axy" has to move right by one.
  DStringReplace(&ds, "BBB", 1, 2);
  EXPECT_STREQ(DStringString(&ds), "aBBBaxy");
  // The text has 7 bytes, and -1 means offset 7, so -3 means offset 5. Two bytes, "xy", go out and
  // only the first 3 of "12345" come in.
  DStringReplaceN(&ds, "12345", -3, 2, 3);
  EXPECT_STREQ(DStringString(&ds), "aBBBa123") << "-3 is two bytes before the end";
  DStringAppendN(&ds, "\0z", 2);  // explicit lengths copy any bytes
  // 8 old bytes, the 2 appended ones and the terminator make 11. memcmp is needed because a string
  // comparison would stop at the embedded zero.
  EXPECT_EQ(memcmp(ds.buffer, "aBBBa123\0z", 11), 0);
  DStringSet(&ds, "Mixed Case 1");
  DStringLowerCase(&ds);
  EXPECT_STREQ(DStringString(&ds), "mixed case 1");
  DStringUpperCase(&ds);
  EXPECT_STREQ(DStringString(&ds), "MIXED CASE 1");
  DStringSet(&ds, nullptr);
  EXPECT_STREQ(DStringString(&ds), "");
}

TEST_F(DStringTest, ExactGrowthForEditsAndDoublingForPositions) {
  DStringSet(&ds, "123456789");
  // A set allocates just the text and its terminator: 9 + 1 = 10, and below 10 + 1 = 11.
  EXPECT_EQ(ds.capacity, 10);
  char *before = ds.buffer;
  DStringSet(&ds, "abcdefghi");
  EXPECT_EQ(ds.buffer, before) << "a 9-byte text fits a capacity of 10 in place";
  DStringSet(&ds, "abcdefghij");
  EXPECT_EQ(ds.capacity, 11);

  DString fresh;
  DStringInit(&fresh);
  // Index 100 needs 101 bytes, and positional writes grow by doubling, so the capacity becomes
  // 128. The loop below shows that the bytes around the written one are zero.
  DStringSetChar(&fresh, 100, 'x');
  EXPECT_EQ(fresh.capacity, 128);
  for (int i = 0; i < 128; i++)
    EXPECT_EQ(fresh.buffer[i], i == 100 ? 'x' : 0) << i;
  // The run covers offsets 126 to 129, which passes 128 and doubles the buffer to 256. The result
  // is the offset just after the run, 126 + 4 = 130.
  EXPECT_EQ(DStringSetRun(&fresh, 126, "abcd", 4), 130);
  EXPECT_EQ(fresh.capacity, 256);
  EXPECT_EQ(memcmp(fresh.buffer + 126, "abcd", 4), 0);
  EXPECT_EQ(fresh.buffer[100], 'x') << "growth keeps the contents";
  DStringFree(&fresh);
  EXPECT_EQ(fresh.buffer, nullptr);
  EXPECT_EQ(fresh.capacity, 0);
}

// Random edits against std::string, including texts taken from the string itself.
TEST_F(DStringTest, RandomEditsMatchStdString) {
  // The fixed seed repeats the same edits on each run, so a reported step number can be
  // reproduced.
  std::mt19937 rng(3);
  std::string model;
  for (int step = 0; step < 3000; step++) {
    int len = static_cast<int>(model.size());
    std::string piece(rng() % 12, 'a' + static_cast<char>(rng() % 26));
    // The range includes len itself, so edits at the very end are covered, as is the empty string.
    int pos = static_cast<int>(rng() % static_cast<unsigned>(len + 1));
    switch (rng() % 5) {
    case 0:
      DStringInsert(&ds, piece.c_str(), pos);
      model.insert(static_cast<size_t>(pos), piece);
      break;
    case 1: {
      // The count stops at the end of the text: with len 10 and pos 7 it is 0 to 3.
      int count = static_cast<int>(rng() % static_cast<unsigned>(len - pos + 1));
      DStringReplace(&ds, piece.c_str(), pos, count);
      model.replace(static_cast<size_t>(pos), static_cast<size_t>(count), piece);
      break;
    }
    case 2:
      DStringAppend(&ds, piece.c_str());
      model += piece;
      break;
    case 3:  // append a tail of the string to itself
      // The source points into the buffer being grown, so the append must still read the old bytes
      // correctly if the buffer moves.
      DStringAppend(&ds, DStringString(&ds) + pos);
      model += model.substr(static_cast<size_t>(pos));
      break;
    default:
      // Self-appends can double the text, so it is cut to a random tail once past 200 bytes. Here
      // too the source lies inside the destination. Shorter texts are left as they are for this
      // step.
      if (model.size() > 200) {
        DStringSet(&ds, DStringString(&ds) + pos);
        model = model.substr(static_cast<size_t>(pos));
      }
      break;
    }
    // ASSERT ends the test at the first mismatch, since later steps would only repeat the same
    // difference.
    ASSERT_EQ(std::string(DStringString(&ds)), model) << step;
    ASSERT_GT(ds.capacity, DStringLength(&ds));
  }
}

TEST_F(DStringTest, BadLengthsRaiseTheFailedCheck) {
  // The lambdas passed to RunInCkptFrame capture nothing, so they reach the fixture's string
  // through a static pointer.
  static DString *target;
  target = &ds;
  DStringSet(&ds, "keep");
  DbCapture capture(1);
  EXPECT_EQ(RunInCkptFrame([](void *) { DStringAppendN(target, "x", -1); }, nullptr), KXe_BADARG);
  EXPECT_EQ(RunInCkptFrame([](void *) { DStringSetRun(target, 0, "x", -2); }, nullptr), KXe_BADARG);
  EXPECT_EQ(RunInCkptFrame([](void *) { DStringSetChar(target, -100, 'x'); }, nullptr), KXe_BADARG);
  EXPECT_TRUE(capture.contains("#[fail] <util>:")) << capture.text();
  // The refused calls must leave the old text whole.
  EXPECT_STREQ(DStringString(&ds), "keep");
}

TEST_F(DStringTest, GetCopiesOrReportsAShortBuffer) {
  static DString *target;
  static char buffer[8];
  target = &ds;
  DStringSet(&ds, "1234567");
  // Seven characters and the terminator fill 8 bytes exactly; a size of 7 is one short.
  EXPECT_EQ(DStringGetRC(&ds, buffer, 8), 0);
  EXPECT_STREQ(buffer, "1234567");
  EXPECT_EQ(DStringGetRC(&ds, buffer, 7), KXe_SHORTBUFFER);
  // DStringGet has the same limits but raises the error, and the frame hands back its code, or 0
  // if nothing was raised.
  EXPECT_EQ(RunInCkptFrame([](void *) { DStringGet(target, buffer, 8); }, nullptr), 0);
  EXPECT_EQ(RunInCkptFrame([](void *) { DStringGet(target, buffer, 7); }, nullptr), KXe_SHORTBUFFER);
}

// DSprintf must give exactly what the C library's snprintf gives.
#define EXPECT_FORMAT(ds, ...)                                        \
  do {                                                                \
    int n_ = snprintf(nullptr, 0, __VA_ARGS__);                       \
    std::string want_(static_cast<size_t>(n_) + 1, '\0');             \
    snprintf(&want_[0], want_.size(), __VA_ARGS__);                   \
    want_.resize(static_cast<size_t>(n_));                            \
    char *got_ = DSprintf(ds, __VA_ARGS__);                           \
    EXPECT_EQ(std::string(got_), want_);                              \
    EXPECT_EQ(got_, (ds)->buffer);                                    \
    EXPECT_GT((ds)->capacity, n_);                                    \
  } while (0)

TEST_F(DStringTest, DSprintfMatchesSnprintf) {
  std::string longText(5000, 'q');
  for (int pass = 0; pass < 2; pass++) {  // fresh, then with a grown buffer
    EXPECT_FORMAT(&ds, "%u %s", 4000000000u, "after an unsigned");
    // The smallest long long is written as a subtraction because its magnitude does not fit the
    // signed type as a literal.
    EXPECT_FORMAT(&ds, "%lld|%llx", -9223372036854775807LL - 1, 0xFEDCBA9876543210ULL);
    EXPECT_FORMAT(&ds, "%zu bytes", SIZE_MAX);
    EXPECT_FORMAT(&ds, "%.300f", 1.0 / 3.0);
    EXPECT_FORMAT(&ds, "%.300f", 1e300);
    // Each * takes its width from the arguments, so the values are consumed as width 40, value 7,
    // width 12, value -3.
    EXPECT_FORMAT(&ds, "[%*d] [%-*d]", 40, 7, 12, -3);
    EXPECT_FORMAT(&ds, "%e %E %g %a", 6.02214076e23, -1.5e-300, 0.0001, 1.0);
    EXPECT_FORMAT(&ds, "100%% %c%c", 'o', 'k');
    EXPECT_FORMAT(&ds, "%s|%.3s|%10.2s", longText.c_str(), "abcdef", "xyz");
    EXPECT_FORMAT(&ds, "%5000d", 1);
    // %hhd narrows 300 to a signed char, giving 44, and the conversions after it must still find
    // their own arguments.
    EXPECT_FORMAT(&ds, "%08lx %p %hhd %ji %td", 0xBEEFUL, static_cast<void *>(&ds), 300, INTMAX_MIN, PTRDIFF_MAX);
    EXPECT_FORMAT(&ds, "%Lf", 1.25L);
    EXPECT_FORMAT(&ds, "%s", "");
  }
  DString fresh;
  DStringInit(&fresh);
  DSprintf(&fresh, "%d", 5);
  EXPECT_STREQ(fresh.buffer, "5");
  // PrintfLength gives 68 for this format, as checked below, so a capacity of 64 shows that the
  // buffer is not sized from that estimate.
  EXPECT_EQ(fresh.capacity, 64) << "the doubling rule's smallest buffer";
  DStringFree(&fresh);
}

int32_t Estimate(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int32_t n = PrintfLength(args, format);
  va_end(args);
  return n;
}

// The expected value is twice the sum of 20, the format's length and an allowance for each
// conversion. For "%d" that is 2 * (20 + 2 + 12) = 68.
TEST(PrintfLength, EstimatesAndReadsEveryArgumentAsItsType) {
  EXPECT_EQ(Estimate("%5.2f", 3.14159), 2 * (20 + 5 + 64));
  EXPECT_EQ(Estimate("%d", 5), 2 * (20 + 2 + 12));
  EXPECT_EQ(Estimate("%ld", 5L), 2 * (20 + 3 + 24));
  // The width 30 is counted because it exceeds the 3 characters of the text.
  EXPECT_EQ(Estimate("%-30s", "abc"), 2 * (20 + 5 + 30));
  EXPECT_EQ(Estimate("%p%%", nullptr), 2 * (20 + 4 + 40));
  // Conversions the estimate does not size still consume their argument,
  // so the text after them is read from the right place.
  EXPECT_EQ(Estimate("%u %s", 7u, "hello"), 2 * (20 + 5 + 100 + 5));
  EXPECT_EQ(Estimate("%lld %s", 1LL, "hello"), 2 * (20 + 7 + 2 * 12 + 5));
  EXPECT_EQ(Estimate("%zu %e %s", size_t{1}, 2.0, "hello"), 2 * (20 + 9 + 100 + 100 + 5));
  // The precision comes from the arguments and caps the 5 characters at 2.
  EXPECT_EQ(Estimate("%.*s", 2, "hello"), 2 * (20 + 4 + 2));
  EXPECT_EQ(Estimate("%s", static_cast<char *>(nullptr)), 2 * (20 + 2));
}

// A reader that wants `need` bytes before it succeeds.
struct Wanting {
  int32_t need;
  // One entry per call, in order, so a test sees each size that was tried.
  std::vector<int32_t> sizes;
  KxResult failWith;
};

// A set failWith wins over the size check. On success it writes the size it was given and returns
// 3, a nonzero result that the read must pass on unchanged.
KxResult WantingReader(void *user, char *buffer, int32_t size) {
  Wanting *w = static_cast<Wanting *>(user);
  w->sizes.push_back(size);
  if (w->failWith)
    return w->failWith;
  if (size < w->need)
    return KXe_SHORTBUFFER;
  snprintf(buffer, static_cast<size_t>(size), "read with %d", size);
  return 3;
}

// Takes the second user pointer as the text to deliver, and does not look at failWith.
KxResult RaisingReader(void *user, void *extra, char *buffer, int32_t size) {
  Wanting *w = static_cast<Wanting *>(user);
  w->sizes.push_back(size);
  if (size < w->need)
    CkptThrow(KXe_SHORTBUFFER);  // asking for more by raising works too
  strcpy(buffer, static_cast<const char *>(extra));
  return 0;
}

TEST_F(DStringTest, ReadDoublesTheBufferUntilTheReaderIsContent) {
  Wanting w{2048, {}, 0};
  EXPECT_EQ(DStringRead(&ds, WantingReader, &w, 0), 3);
  // A fresh string offers 512 first; 512 and 1024 are below the 2048 wanted, so the third call
  // succeeds.
  EXPECT_EQ(w.sizes, (std::vector<int32_t>{512, 1024, 2048}));
  EXPECT_STREQ(DStringString(&ds), "read with 2048");
  EXPECT_EQ(ds.capacity, 2048);

  Wanting r{4000, {}, 0};
  char extra[] = "from the second form";
  EXPECT_EQ(DStringRead2(&ds, RaisingReader, &r, extra, 1), 0);
  // The string still has its 2048 bytes from the first read, so the second starts there and needs
  // one doubling to cover 4000.
  EXPECT_EQ(r.sizes, (std::vector<int32_t>{2048, 4096}));
  EXPECT_STREQ(DStringString(&ds), extra);

  DString small;
  DStringInit(&small);
  Wanting m{0, {}, 0};
  // The minimum is rounded up by doubling before the first call: 1000 gives 1024, and 3000 below
  // gives 4096. The reader accepts any size, so it runs once.
  EXPECT_EQ(DStringReadMin(&small, WantingReader, &m, 0, 1000), 3);
  EXPECT_EQ(m.sizes, (std::vector<int32_t>{1024}));
  m.sizes.clear();
  EXPECT_EQ(DStringRead2Min(&small, RaisingReader, &m, extra, 0, 3000), 0);
  EXPECT_EQ(m.sizes, (std::vector<int32_t>{4096}));
  DStringFree(&small);
}

TEST_F(DStringTest, AFailingReaderKeepsThePreviousText) {
  static Wanting failing;
  static DString *target;
  target = &ds;
  failing = Wanting{0, {}, static_cast<KxResult>(0x80000005u)};
  for (int size : {10, 300}) {  // below and above the size a string's own buffer is reused from
    DStringSet(&ds, std::string(static_cast<size_t>(size), 'p').c_str());
    EXPECT_EQ(DStringRead(&ds, WantingReader, &failing, 0), static_cast<KxResult>(0x80000005u));
    EXPECT_EQ(DStringLength(&ds), size);
    // The lambda drops the returned value, so the code can reach the frame only by being raised.
    // The last argument, 1 instead of 0, selects this.
    EXPECT_EQ(RunInCkptFrame([](void *) { DStringRead(target, WantingReader, &failing, 1); }, nullptr),
              static_cast<KxResult>(0x80000005u));
    EXPECT_EQ(DStringLength(&ds), size);
  }
  EXPECT_EQ(DStringRead(&ds, nullptr, nullptr, 0), KXe_BADARG);
  EXPECT_EQ(DStringLength(&ds), 300);
}

TEST(FixedBuffers, SafeCopiesReportTruncation) {
  char b[16];
  // Size counts the terminator, so 4 leaves room for "123".
  EXPECT_EQ(SafeStrncpy(b, "12345", 4), KXe_SHORTBUFFER);
  EXPECT_STREQ(b, "123");
  EXPECT_EQ(SafeStrncpy(b, "12345", 6), 0);
  EXPECT_STREQ(b, "12345");
  // A null source fails but still leaves an empty, terminated string.
  EXPECT_EQ(SafeStrncpy(b, nullptr, 6), KXe_FAILED);
  EXPECT_STREQ(b, "");
  // With size 0 there is no room even for a terminator; only an empty source counts as fitting.
  EXPECT_EQ(SafeStrncpy(b, "x", 0), KXe_SHORTBUFFER);
  EXPECT_EQ(SafeStrncpy(b, "", 0), 0);

  strcpy(b, "abcde");
  // The size is that of the whole buffer: 5 old characters, 4 new ones and the terminator make 10.
  EXPECT_EQ(SafeStrcat(b, "12345", 10), KXe_SHORTBUFFER);
  EXPECT_STREQ(b, "abcde1234");
  strcpy(b, "ab");
  EXPECT_EQ(SafeStrcat(b, "cd", 10), 0);
  EXPECT_STREQ(b, "abcd");
  EXPECT_EQ(SafeStrcat(b, nullptr, 10), KXe_FAILED);
  EXPECT_STREQ(b, "");
  memset(b, 'z', sizeof b);  // no terminator inside the stated size
  // The append finds no end within 4 bytes, so it terminates at index 3 and reports the buffer as
  // short.
  EXPECT_EQ(SafeStrcat(b, "q", 4), KXe_SHORTBUFFER);
  EXPECT_EQ(strlen(b), 3u);

  EXPECT_EQ(StringOut("12345", b, 6), 0);
  EXPECT_STREQ(b, "12345");
  EXPECT_EQ(StringOut("123456", b, 6), KXe_SHORTBUFFER);
  EXPECT_STREQ(b, "12345") << "writes nothing when it does not fit";
  EXPECT_EQ(StringOut(nullptr, b, 1), 0);
  EXPECT_STREQ(b, "");
}

TEST(Markup, StripRemovesRunsAndThreeByteCodes) {
  // Three cases: a parenthesised run, a code of the marker and two more bytes, and a run that is
  // never closed, which is dropped to the end.
  const char in[] = "a\x03(red)b\x03x1c\x03(open";
  char out[sizeof in];
  EXPECT_STREQ(StringStripMarkup(in, out), "abc");
  EXPECT_EQ(StringStripMarkup(nullptr, out), nullptr);
  EXPECT_STREQ(StringStripMarkup("end\x03q", out), "end");
  DString ds;
  DStringInit(&ds);
  DStringSet(&ds, in);
  DStringStripMarkup(&ds);
  EXPECT_STREQ(DStringString(&ds), "abc");
  DStringFree(&ds);
}

TEST(Characters, CaseInsensitiveComparison) {
  EXPECT_EQ(CIstrcmp("abc", "ABC", 1), 0);
  // Without the ignore-case flag, texts equal but for case are ordered by it, capitals first.
  EXPECT_EQ(CIstrcmp("abc", "ABC", 0), 1);
  EXPECT_EQ(CIstrcmp("ABC", "abc", 0), -1);
  EXPECT_EQ(CIstrcmp("ab", "abc", 1), -1);
  EXPECT_EQ(CIstrcmp("abd", "ABC", 0), 1);
  EXPECT_EQ(CIstrcmp("", "", 0), 0);
  EXPECT_EQ(CIstrncmp("abcX", "ABCy", 3), 0);
  EXPECT_EQ(CIstrncmp("abcX", "ABCy", 4), -1);
  EXPECT_EQ(CIstrncmp("a", "b", 0), 0);
  EXPECT_EQ(CIstrncmp("a", "", 5), 1);
  // The sign agrees with strcasecmp over letters and digits.
  std::mt19937 rng(5);
  const char alphabet[] = "aAbBzZ09";
  for (int i = 0; i < 2000; i++) {
    std::string a, b;
    // Lengths of 0 to 4 over few letters make equal and prefix pairs common.
    for (unsigned k = rng() % 5; k--;)
      a += alphabet[rng() % 8];
    for (unsigned k = rng() % 5; k--;)
      b += alphabet[rng() % 8];
    int want = strcasecmp(a.c_str(), b.c_str());
    // strcasecmp promises only a sign, so it is reduced to -1, 0 or 1 before comparing.
    want = (want > 0) - (want < 0);
    EXPECT_EQ(CIstrcmp(a.c_str(), b.c_str(), 1), want) << a << " " << b;
    if (want == 0 && a != b) {
      EXPECT_EQ(CIstrcmp(a.c_str(), b.c_str(), 0), a < b ? -1 : 1);
    }
  }
}

TEST(Characters, CaseJibberishAndIdentifiers) {
  EXPECT_EQ(UpperCase('a'), 'A');
  // '{' directly follows 'z' in ASCII, so it catches a range that is one too long.
  EXPECT_EQ(UpperCase('{'), '{');
  EXPECT_EQ(LowerCase('Z'), 'z');
  EXPECT_EQ(LowerCase(0xC4), 0xC4);
  char text[] = "Hello, World 42";
  EXPECT_STREQ(Jibberish(text, 'x'), "Xxxxx, Xxxxx 42");

  EXPECT_EQ(InternalIdentOK("lightColor", 1, "._", nullptr), 1);
  EXPECT_EQ(InternalIdentOK("light.color_2", 1, "._", nullptr), 1);
  // The second argument is the result for a name that begins with a capital, hence 0 here and 7
  // next.
  EXPECT_EQ(InternalIdentOK("Light", 0, nullptr, nullptr), 0);
  EXPECT_EQ(InternalIdentOK("Light", 7, nullptr, nullptr), 7);
  // The last argument lists extra characters allowed in first place.
  EXPECT_EQ(InternalIdentOK("_x", 0, nullptr, "_"), 1);
  EXPECT_EQ(InternalIdentOK("light color", 1, "._", nullptr), 0);
  EXPECT_EQ(InternalIdentOK("", 1, nullptr, nullptr), 0);
  // The capture opens only now, so the exact text compared below comes from this one call.
  DbCapture capture(3);
  EXPECT_EQ(InternalIdentOK("9lives", 1, "._", nullptr), 0);
  EXPECT_EQ(capture.text(), "warn: ident '9lives' is not a valid internal string.\n");
}

const char *Stripper(const char *, int32_t flags) {
  return flags ? "stripped" : "plain";
}

TEST(Characters, RichTextStripperIsUsedWhenInstalled) {
  EXPECT_STREQ(StringStripRichText("<b>x</b>", 1), "<b>x</b>");
  Msg_SetStripRichTextFunc(Stripper);
  EXPECT_STREQ(StringStripRichText("<b>x</b>", 1), "stripped");
  // The installed function stays in place after the call, so it is removed here before other tests
  // run.
  Msg_SetStripRichTextFunc(nullptr);
  EXPECT_STREQ(StringStripRichText("t", 0), "t");
}

// Succeeds once the buffer holds *user bytes.
KxResult NeedyReader(void *user, char *buffer, int32_t size) {
  if (size < *static_cast<int32_t *>(user))
    return KXe_SHORTBUFFER;
  strcpy(buffer, "read");
  return 0;
}

// Builds text in several strings, one of them on the heap, their releases
// armed to run always: the allocation-failure sweep runs it.
void BuildText(void *) {
  DString a, b;
  // Both strings are initialised before the frame opens, so their releases have valid strings to
  // work on even if the first allocation fails.
  DStringInit(&a);
  DStringInit(&b);
  // A failure further down comes back through this branch, which passes the error outward.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DStringFreeArm, &a);
  CkptArm1(1, DStringFreeArm, &b);
  DString *c = DStringCreate();
  // The heap string is armed before the next call that can fail; otherwise that failure would leak
  // it.
  CkptArm1(1, Arm1<DString *, DStringDestroy>, c);
  DStringSet(&a, "first");
  DStringAppendSep(&a, ", ", "second part of a longer text");
  // The result has 91 characters, so it outgrows the first 64 bytes.
  DSprintf(&b, "%s and %d more %s", DStringString(&a), 42, "words to make it grow past sixty-four bytes");
  DStringInsert(c, DStringString(&b), 0);
  DStringReplace(c, "REPLACED", 0, 5);
  QuoteWordDS(&a, "a word with spaces \"and quotes\"", 0);
  PullQuoteWordDS(DStringString(&a), &b);
  // A request above the 512 bytes a fresh read starts with makes the reader refuse and the read
  // grow.
  int32_t need = 1024;
  DStringRead(c, NeedyReader, &need, 1);
  DStringSetChar(&b, 300, 'x');
  CkptEnd();
}

TEST(FaultSweep, DStringBuildingReleasesEverythingAtEveryFailure) {
  // The floor guards against a sweep that passes because hardly any allocation was made to fail.
  EXPECT_GT(SweepAllocationFailures(BuildText, nullptr), 8);
}

}  // namespace
