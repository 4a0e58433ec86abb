// Byte streams: file and memory streams, byte order, line reading, the
// progress monitor, failures and the debugging watches.
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/strm.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>
#include <fcntl.h>

#include <random>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "testfiles.h"

namespace {

// A scratch folder per test, removed with its files afterwards.
class StrmTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureCkptBlock(); }
  std::string Path(const char *name) const { return dir_.Path(name); }
  static void WriteFile(const std::string &path, const std::string &bytes) {
    WriteWholeFile(path, bytes);
  }
  static std::string ReadFile(const std::string &path) { return ReadWholeFile(path); }
  static std::string Command(const std::string &cmd) { return RunCommand(cmd); }

  ScratchDir dir_{"strm"};
};

const uint16_t kU2 = 0x0102;
const uint32_t kU4 = 0x01020304;
const uint64_t kU8 = 0x0102030405060708ull;

// Writes the three test values through a stream's own-order slots.
void WriteThree(StrmWrite *w) {
  EXPECT_EQ(w->writeU2(w, &kU2, 1), 0);
  EXPECT_EQ(w->writeU4(w, &kU4, 1), 0);
  EXPECT_EQ(w->writeU8(w, &kU8, 1), 0);
}

const char *kUnpack =
    "import struct, sys\n"
    "fmt, path = sys.stdin.read().split()\n"
    "data = open(path, 'rb').read()\n"
    "print(len(data), *struct.unpack(fmt, data))\n";

TEST_F(StrmTest, FileNumbersAreBigEndianAndMemoryFlag2IsMachineOrder) {
  std::string path = Path("be.bin");
  StrmWrite *w = FileStrmWriteOpen(path.c_str());
  ASSERT_NE(w, nullptr);
  WriteThree(w);
  EXPECT_EQ(w->size, 14u);
  StrmWriteDestroy(w);

  EXPECT_EQ(Command("od -A n -t x1 '" + path + "' | tr -s ' \\n' ' '"),
            " 01 02 01 02 03 04 01 02 03 04 05 06 07 08 ");
  std::vector<double> be = RunPythonOracle(kUnpack, ">HIQ " + path);
  ASSERT_EQ(be.size(), 4u);
  EXPECT_EQ(be[0], 14);
  EXPECT_EQ(be[1], 0x0102);
  EXPECT_EQ(be[2], 0x01020304);
  EXPECT_EQ(be[3], (double)kU8);

  // A memory stream with flag 2 holds machine (little-endian) numbers.
  StrmWrite *m = MemStrmWriteCreate(MEMSTRM_MACHINE_ORDER);
  ASSERT_NE(m, nullptr);
  WriteThree(m);
  uint64_t size = m->size, capacity;
  void *block = MemStrmWritePurge(m, &capacity);
  ASSERT_NE(block, nullptr);
  std::string le = Path("le.bin");
  WriteFile(le, std::string(static_cast<char *>(block), size));
  MemStrmFreeBlock(block);
  StrmWriteDestroy(m);
  std::vector<double> lv = RunPythonOracle(kUnpack, "<HIQ " + le);
  ASSERT_EQ(lv.size(), 4u);
  EXPECT_EQ(lv[1], 0x0102);
  EXPECT_EQ(lv[2], 0x01020304);
  EXPECT_EQ(lv[3], (double)kU8);

  // Reading back through each kind's slots, own order and opposite order.
  StrmRead *r = FileStrmReadOpen(path.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  uint16_t a;
  uint32_t b;
  uint64_t c;
  EXPECT_EQ(r->readU2(r, &a, 1), 1u);
  EXPECT_EQ(r->readU4Other(r, &b, 1), 1u);
  EXPECT_EQ(r->readU8(r, &c, 1), 1u);
  EXPECT_EQ(a, kU2);
  EXPECT_EQ(b, 0x04030201u);
  EXPECT_EQ(c, kU8);
  StrmReadDestroy(r);
}

TEST_F(StrmTest, MemoryByteOrderFollowsFlag2) {
  const uint8_t bytes[] = {0x01, 0x00};
  struct Case {
    uint32_t flags;
    uint16_t own, other;
  } cases[] = {{MEMSTRM_MACHINE_ORDER, 1, 256}, {0, 256, 1}};
  for (const Case &k : cases) {
    StrmRead *r = MemStrmReadCreate(bytes, 2, k.flags);
    ASSERT_NE(r, nullptr);
    uint16_t v = 0;
    EXPECT_EQ(r->readU2(r, &v, 1), 1u);
    EXPECT_EQ(v, k.own);
    r->rewind(r);
    EXPECT_EQ(r->readU2Other(r, &v, 1), 1u);
    EXPECT_EQ(v, k.other);
    StrmReadDestroy(r);
  }
}

// A write open empties a file that holds bytes and writes an empty one as it is, marking
// either modified as a truncation does (its data time now, its access time kept); opened and
// closed unwritten, both end empty and modified.  A file that is not there is made.
TEST_F(StrmTest, AWriteOpenEmptiesTheFileAndMarksItModified) {
  const struct timespec old[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  for (const char *before : {"the old bytes, more than are written", ""})
    for (const char *written : {"new", ""}) {
      SCOPED_TRACE(std::string("before \"") + before + "\", written \"" + written + "\"");
      const std::string path = Path("open.bin");
      WriteFile(path, before);
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
      StrmWrite *w = FileStrmWriteOpen(path.c_str());
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->write(w, written, (int32_t)strlen(written)), 0);
      StrmWriteDestroy(w);
      struct stat st;  // before the file is read, which moves its access time
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_GT(st.st_mtim.tv_sec, old[1].tv_sec + 86400);
      EXPECT_EQ(st.st_atim.tv_sec, old[0].tv_sec);
      EXPECT_EQ(ReadFile(path), written);
    }
  const std::string fresh = Path("fresh.bin");
  StrmWrite *w = FileStrmWriteOpen(fresh.c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->write(w, "made", 4), 0);
  StrmWriteDestroy(w);
  EXPECT_EQ(ReadFile(fresh), "made");
}

// The swapping write slots leave the caller's array alone: the values are
// swapped on their way into the buffer, and through a bounce buffer for a
// write too large for the buffer, which goes straight to the file.
TEST_F(StrmTest, SwappedWritesKeepTheCallersArrayAndLargeWritesBypassTheBuffer) {
  const int32_t n = 10 * 1024 * 1024;  // 40 MiB of 32-bit values
  std::vector<uint32_t> values(n);
  for (int32_t i = 0; i < n; i++) values[i] = (uint32_t)i * 2654435761u;
  std::vector<uint32_t> copy = values;

  std::string path = Path("large.bin");
  StrmWrite *w = FileStrmWriteOpen(path.c_str());
  ASSERT_NE(w, nullptr);
  const uint8_t head = 0xAB;
  EXPECT_EQ(w->write(w, &head, 1), 0);
  EXPECT_EQ(w->writeU4(w, values.data(), n), 0);
  EXPECT_EQ(values, copy);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ((uint64_t)st.st_size, 1 + 4ull * n) << "written straight to the file";
  EXPECT_EQ(w->writeU4(w, values.data(), 3), 0);  // buffered again
  EXPECT_EQ(w->size, 1 + 4ull * (n + 3));
  StrmWriteDestroy(w);

  StrmRead *r = FileStrmReadOpen(path.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  uint8_t h = 0;
  EXPECT_EQ(r->read(r, &h, 1), 1u);
  EXPECT_EQ(h, head);
  std::vector<uint32_t> back(n + 3);
  EXPECT_EQ(r->readU4(r, back.data(), n + 3), (uint32_t)(n + 3));
  EXPECT_TRUE(memcmp(back.data(), values.data(), 4ull * n) == 0);
  EXPECT_EQ(back[n + 2], values[2]);
  EXPECT_EQ(r->left, 0u);
  StrmReadDestroy(r);
}

// Random bytes copied through reads of random sizes (bytes and numbers of
// both orders) into a write stream keep their SHA-256.
TEST_F(StrmTest, RandomSizedCopyKeepsTheSha256) {
  std::mt19937_64 rng(1804);
  std::string data(8 * 1024 * 1024 + 13, '\0');
  for (char &ch : data) ch = (char)(rng() >> 56);
  std::string src = Path("src.bin"), dst = Path("dst.bin");
  WriteFile(src, data);

  StrmRead *r = FileStrmReadOpen(src.c_str(), nullptr);
  StrmWrite *w = FileStrmWriteOpen(dst.c_str());
  ASSERT_TRUE(r && w);
  std::vector<uint8_t> buf(1 << 20);
  while (r->left) {
    int32_t n = 1 + (int32_t)(rng() % (rng() % 4 ? 97 : 300000));
    uint32_t got;
    switch (rng() % 4) {
      case 0:
        got = r->readU4(r, reinterpret_cast<uint32_t *>(buf.data()), n / 4 + 1);
        EXPECT_EQ(w->writeU4(w, reinterpret_cast<uint32_t *>(buf.data()), (int32_t)got), 0);
        if (got == 0) {  // fewer than 4 bytes left: take them as bytes
          got = r->read(r, buf.data(), 3);
          EXPECT_EQ(w->write(w, buf.data(), (int32_t)got), 0);
        }
        break;
      case 1:
        got = r->readU8Other(r, reinterpret_cast<uint64_t *>(buf.data()), n / 8 + 1);
        EXPECT_EQ(w->writeU8Other(w, reinterpret_cast<uint64_t *>(buf.data()), (int32_t)got), 0);
        if (got == 0) {
          got = r->read(r, buf.data(), 7);
          EXPECT_EQ(w->write(w, buf.data(), (int32_t)got), 0);
        }
        break;
      default:
        got = r->read(r, buf.data(), n);
        EXPECT_EQ(w->write(w, buf.data(), (int32_t)got), 0);
        break;
    }
    ASSERT_GT(got, 0u);
  }
  EXPECT_EQ(w->size, data.size());
  StrmReadDestroy(r);
  StrmWriteDestroy(w);
  std::string sums = Command("cd '" + dir_.path() + "' && sha256sum src.bin dst.bin | cut -c1-64");
  ASSERT_EQ(sums.size(), 130u);
  EXPECT_EQ(sums.substr(0, 64), sums.substr(65, 64));
}

// Line reading: file streams end lines at LF, CR and CRLF; memory streams
// at LF only.
TEST_F(StrmTest, LineBreaksOfFileAndMemoryStreams) {
  const std::string bytes = "a\r\nb\rc\n";
  std::string path = Path("lines.txt");
  WriteFile(path, bytes);
  // Text files are written as they are given (LF ends stay LF).
  std::string text = Path("text.txt");
  StrmWrite *t = FileStrmWriteText(text.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->write(t, "x\ny\n", 4), 0);
  StrmWriteDestroy(t);
  EXPECT_EQ(ReadFile(text), "x\ny\n");
  StrmRead *f = FileStrmReadOpen(path.c_str(), nullptr);
  StrmRead *m = MemStrmReadCreate(bytes.data(), bytes.size(), 0);
  ASSERT_TRUE(f && m);
  struct Case {
    StrmRead *s;
    std::vector<std::string> lines;
  } cases[] = {{f, {"a", "b", "c"}}, {m, {"a\r", "b\rc"}}};
  for (const Case &k : cases) {
    std::vector<std::string> got;
    char line[64];
    while (k.s->left) {
      int32_t n = k.s->readLine(k.s, line, sizeof line);
      ASSERT_GE(n, 0);
      EXPECT_EQ((size_t)n, strlen(line));
      got.push_back(line);
    }
    EXPECT_EQ(got, k.lines);
    EXPECT_EQ(k.s->readLine(k.s, line, sizeof line), 0);
    EXPECT_STREQ(line, "");
    // The same through the dynamic-string reader (file: 0, memory: length).
    k.s->rewind(k.s);
    DString ds;
    DStringInit(&ds);
    got.clear();
    while (k.s->left) {
      int32_t n = k.s->readLineDS(k.s, &ds);
      EXPECT_EQ(n, k.s == m ? DStringLength(&ds) : 0);
      got.push_back(DStringString(&ds));
    }
    EXPECT_EQ(got, k.lines);
    DStringFree(&ds);
  }
  StrmReadDestroy(f);
  StrmReadDestroy(m);
}

// Random text with every kind of line end, lines shorter and longer than the
// caller's buffer and than the read-ahead buffer, read with random
// capacities: each call stores and consumes what a byte-by-byte reading
// does (the next line after CR, LF or CRLF; capacity - 1 bytes of a longer
// line; the rest of the file at its end).
TEST_F(StrmTest, FileLinesOfEveryLengthAndBreak) {
  std::mt19937 rng(11);
  std::string bytes;
  const char *breaks[] = {"\n", "\r", "\r\n", "\n\r"};
  while (bytes.size() < 200000) {
    int len = rng() % 8 == 0 ? (int)(rng() % 3000) : (int)(rng() % 80);
    for (int i = 0; i < len; i++) bytes += (char)('a' + rng() % 26);
    bytes += breaks[rng() % 4];
  }
  bytes += "tail without a break";
  std::string path = Path("every.txt");
  WriteFile(path, bytes);
  StrmRead *r = FileStrmReadOpen(path.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  size_t at = 0;
  while (r->left) {
    int32_t capacity = rng() % 5 == 0 ? 2 + (int32_t)(rng() % 6) : 2 + (int32_t)(rng() % 4000);
    std::vector<char> line(capacity);
    // The expected line: up to capacity - 1 bytes before a break.
    std::string want;
    size_t from = at;
    while (at < bytes.size() && (int32_t)want.size() < capacity - 1) {
      char c = bytes[at++];
      if (c == '\n') break;
      if (c == '\r') {
        if (at < bytes.size() && bytes[at] == '\n') at++;
        break;
      }
      want += c;
    }
    int32_t n = r->readLine(r, line.data(), capacity);
    ASSERT_EQ(n, (int32_t)want.size()) << "at byte " << from;
    ASSERT_EQ(std::string(line.data()), want) << "at byte " << from;
    ASSERT_EQ(r->left, bytes.size() - at) << "at byte " << from;
  }
  EXPECT_EQ(at, bytes.size());
  StrmReadDestroy(r);
}

TEST_F(StrmTest, LinesLongerThanTheBufferAndTheDynamicString) {
  std::string longLine(1000, 'x');
  longLine[999] = 'y';
  const std::string bytes = "abcdef\n" + longLine + "\r\n";
  std::string path = Path("long.txt");
  WriteFile(path, bytes);
  StrmRead *r = FileStrmReadOpen(path.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  char line[4];
  EXPECT_EQ(r->readLine(r, line, 4), 3);
  EXPECT_STREQ(line, "abc");
  EXPECT_EQ(r->readLine(r, line, 4), 3);
  EXPECT_STREQ(line, "def");
  EXPECT_EQ(r->readLine(r, line, 4), 0);  // the line's end
  // Capacity 1 stores the terminator only; capacity 0 stores nothing.
  line[0] = 'z';
  EXPECT_EQ(r->readLine(r, line, 1), 0);
  EXPECT_EQ(line[0], 0);
  line[0] = 'z';
  EXPECT_EQ(r->readLine(r, line, 0), 0);
  EXPECT_EQ(line[0], 'z');
  DString ds;
  DStringInit(&ds);
  EXPECT_EQ(r->readLineDS(r, &ds), 0);
  EXPECT_EQ(DStringString(&ds), longLine);
  EXPECT_EQ(r->left, 0u);
  DStringFree(&ds);
  StrmReadDestroy(r);
}

// A line of 10 MB reads whole, from a file and from memory: long lines read
// in linear time.
TEST_F(StrmTest, TenMegabyteLinesReadWhole) {
  std::string longLine;
  for (size_t i = 0; longLine.size() < (10u << 20); i++)
    longLine += (char)('a' + i % 26);
  const std::string bytes = longLine + "\nnext";
  std::string path = Path("ten.txt");
  WriteFile(path, bytes);
  StrmRead *streams[] = {FileStrmReadOpen(path.c_str(), nullptr),
                         MemStrmReadCreate(bytes.data(), bytes.size(), 0)};
  for (StrmRead *r : streams) {
    ASSERT_NE(r, nullptr);
    DString ds;
    DStringInit(&ds);
    r->readLineDS(r, &ds);
    EXPECT_TRUE(DStringString(&ds) == longLine);
    r->readLineDS(r, &ds);
    EXPECT_STREQ(DStringString(&ds), "next");
    DStringFree(&ds);
    StrmReadDestroy(r);
  }
}

// A read that grew to 32 MB leaves its block for the next large read until it is released.
TEST_F(StrmTest, TheSpareBlockOfALargeReadGoesWhenReleased) {
  // Read three times over: the buffer doubles to 8 MB on the first reading, 16 MB on the
  // second and takes 32 MB on the third, as the file holds more than 16 MB.
  const size_t size = FILESTRM_BUFFER_MAX / 2 + (1u << 20);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = (char)(i * 2654435761u >> 24);
  std::string path = Path("large.bin");
  WriteFile(path, bytes);
  FileStrmReleaseSpare();  // what an earlier test may have left
  HeapTestCounts counts;
  std::string got(size, '\0');
  for (int round = 0; round < 2; round++) {
    HeapTestFailAfter(INT64_MAX / 2);  // counting the live bytes from here
    StrmRead *r = FileStrmReadOpen(path.c_str(), nullptr);
    ASSERT_NE(r, nullptr);
    for (int reading = 0; reading < 3; reading++) {
      r->rewind(r);
      EXPECT_EQ(r->read(r, &got[0], (int32_t)size), size);
    }
    StrmReadDestroy(r);
    EXPECT_TRUE(got == bytes) << "round " << round;
    HeapTestGetCounts(&counts);
    EXPECT_EQ(counts.liveBytes, (int64_t)FILESTRM_BUFFER_MAX) << "round " << round;
    FileStrmReleaseSpare();
    FileStrmReleaseSpare();  // none kept: nothing
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    EXPECT_EQ(counts.liveBytes, 0) << "round " << round;
  }
}

TEST_F(StrmTest, EmptyFilePartialElementsPeekAndSkip) {
  std::string empty = Path("empty.bin");
  WriteFile(empty, "");
  StrmRead *e = FileStrmReadOpen(empty.c_str(), nullptr);
  ASSERT_NE(e, nullptr);
  uint8_t byte = 7;
  char line[8] = "junk";
  EXPECT_EQ(e->left, 0u);
  EXPECT_EQ(e->read(e, line, 8), 0u);
  EXPECT_EQ(e->peek(e, &byte), 1);
  EXPECT_EQ(e->readLine(e, line, sizeof line), 0);
  EXPECT_STREQ(line, "");
  StrmReadDestroy(e);

  std::string ten = Path("ten.bin");
  WriteFile(ten, std::string("\xFF\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10));
  StrmRead *f = FileStrmReadOpen(ten.c_str(), nullptr);
  StrmRead *m = MemStrmReadCreate("\xFF\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10, 0);
  for (StrmRead *s : {f, m}) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->peek(s, &byte), 0);
    EXPECT_EQ(byte, 0xFF);
    uint32_t v[3];
    EXPECT_EQ(s->readU4(s, v, 3), 2u);
    EXPECT_EQ(v[0], 0xFF010203u);
    EXPECT_EQ(s->left, 2u);
    EXPECT_EQ(s->skip(s, -5), 0);
    EXPECT_EQ(s->left, 2u);
    // Skipping past the end fails, logs the failed check and moves nothing.
    {
      DbCapture capture(1);
      EXPECT_EQ(s->skip(s, 3), STRM_E_FAILED);
      EXPECT_TRUE(capture.contains("#[fail] <strm>")) << capture.text();
    }
    EXPECT_EQ(s->skip(s, 1), s == f ? STRM_E_FAILED : 0) << "a file stream's failure sticks";
    StrmReadDestroy(s);
  }
}

// A fake progress monitor: a foreign object whose slots 3 and 4 record calls.
struct Monitor {
  XObjectPair pair;
  uint32_t total = 0, steps = 0, totals = 0;
  KxResult failTotal = 0, failStep = 0;
};
KxResult MonitorTotal(XObject self, uint32_t n) {
  Monitor *m = reinterpret_cast<Monitor *>(self);
  m->total = n;
  m->steps = 0;
  m->totals++;
  return m->failTotal;
}
KxResult MonitorStep(XObject self, uint32_t n) {
  Monitor *m = reinterpret_cast<Monitor *>(self);
  m->steps += n;
  return m->failStep;
}
XCOMMethod gMonitorMethods[5] = {nullptr, nullptr, nullptr, (XCOMMethod)MonitorTotal,
                                 (XCOMMethod)MonitorStep};

TEST_F(StrmTest, MonitorIsSteppedAndRestartedByRewind) {
  std::string path = Path("mon.bin");
  const size_t size = 123457;
  WriteFile(path, std::string(size, 'm'));
  Monitor mon;
  mon.pair.methods = gMonitorMethods;
  StrmRead *r = FileStrmReadOpen(path.c_str(), &mon.pair);
  ASSERT_NE(r, nullptr);
  const uint32_t step = size / 1000;
  EXPECT_EQ(mon.total, size / step);
  std::vector<char> buf(size);
  EXPECT_EQ(r->read(r, buf.data(), (int32_t)size / 2), size / 2);
  EXPECT_EQ(mon.steps, (size / 2) / step);
  r->rewind(r);
  EXPECT_EQ(mon.totals, 2u);
  EXPECT_EQ(r->left, size);
  EXPECT_EQ(r->read(r, buf.data(), (int32_t)size), size);
  EXPECT_EQ(mon.steps, size / step);
  EXPECT_EQ(std::string(buf.data(), size), std::string(size, 'm'));

  // A failing step fails the read that made it, and the stream stays failed.
  r->rewind(r);
  mon.failStep = (KxResult)0x80000017u;
  EXPECT_EQ(r->read(r, buf.data(), (int32_t)size), 0u);
  EXPECT_EQ(r->error, (uint32_t)STRM_E_FAILED);
  StrmReadDestroy(r);

  // A failing total fails the open: its code reaches the caller's frame.
  mon.failTotal = (KxResult)0x80000017u;
  static Monitor *sMon;
  static std::string *sPath;
  sMon = &mon;
  sPath = &path;
  EXPECT_EQ(RunInCkptFrame([](void *) { FileStrmReadOpen(sPath->c_str(), &sMon->pair); }, nullptr),
            (KxResult)0x80000017u);
  EXPECT_EQ(FileStrmReadOpen(path.c_str(), &mon.pair), nullptr);
}

// Seeks: within the buffered bytes (a patch), beyond the buffer, beyond the
// size (clamped); the update open starts at 0 with the file's size.
TEST_F(StrmTest, SeekPatchesAndUpdateOpen) {
  std::string path = Path("seek.bin");
  StrmWrite *w = FileStrmWriteOpen(path.c_str());
  ASSERT_NE(w, nullptr);
  std::string expect;
  const uint32_t mark = 0x33333333, patch = 0xDEADBEEF;
  EXPECT_EQ(w->writeU4(w, &mark, 1), 0);
  expect += std::string("\x33\x33\x33\x33", 4);
  std::string filler(100000, 'f');
  EXPECT_EQ(w->write(w, filler.data(), (int32_t)filler.size()), 0);
  expect += filler;
  EXPECT_EQ(w->seek(w, 1u << 30), 0);
  EXPECT_EQ(w->position, w->size);
  EXPECT_EQ(w->writeU4(w, &mark, 1), 0);
  expect += std::string("\x33\x33\x33\x33", 4);
  // Patch the last field (still buffered) and the first (written out).
  EXPECT_EQ(w->seek(w, w->size - 4), 0);
  EXPECT_EQ(w->writeU4(w, &patch, 1), 0);
  EXPECT_EQ(w->flush(w), 0);
  EXPECT_EQ(w->seek(w, 0), 0);
  EXPECT_EQ(w->writeU4(w, &patch, 1), 0);
  EXPECT_EQ(w->seek(w, w->size), 0);
  EXPECT_EQ(w->write(w, "end", 3), 0);
  expect.replace(0, 4, "\xDE\xAD\xBE\xEF");
  expect.replace(expect.size() - 4, 4, "\xDE\xAD\xBE\xEF");
  expect += "end";
  StrmWriteDestroy(w);
  EXPECT_TRUE(ReadFile(path) == expect);

  StrmWrite *u = FileStrmReadWriteOpen(path.c_str());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->size, expect.size());
  EXPECT_EQ(u->position, 0u);
  EXPECT_EQ(u->write(u, "XY", 2), 0);
  EXPECT_EQ(u->seek(u, 50000), 0);
  EXPECT_EQ(u->write(u, "Z", 1), 0);
  StrmWriteDestroy(u);
  expect.replace(0, 2, "XY");
  expect[50000] = 'Z';
  EXPECT_TRUE(ReadFile(path) == expect);

  // A flush with the cursor inside the buffered bytes: writing continues at
  // the stream's position, not at the end of what was buffered.
  std::string mid = Path("mid.bin");
  StrmWrite *m = FileStrmWriteOpen(mid.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->write(m, "0123456789", 10), 0);
  EXPECT_EQ(m->seek(m, 3), 0);
  EXPECT_EQ(m->write(m, "ab", 2), 0);
  EXPECT_EQ(m->flush(m), 0);
  EXPECT_EQ(m->write(m, "c", 1), 0);
  EXPECT_EQ(m->position, 6u);
  EXPECT_EQ(m->size, 10u);
  StrmWriteDestroy(m);
  EXPECT_EQ(ReadFile(mid), "012abc6789");

  EXPECT_EQ(FileStrmReadWriteOpen(Path("missing").c_str()), nullptr);
  EXPECT_EQ(FileStrmReadOpen(Path("missing").c_str(), nullptr), nullptr);
  EXPECT_EQ(FileStrmReadOpen(dir_.path().c_str(), nullptr), nullptr);
}

// Positions past 4 GB are reached directly (sparse file).
TEST_F(StrmTest, PositionsBeyondFourGigabytes) {
  std::string path = Path("sparse.bin");
  const uint64_t big = 5ull << 30;
  int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (off_t)big), 0);
  close(fd);
  StrmWrite *w = FileStrmReadWriteOpen(path.c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->size, big);
  EXPECT_EQ(w->seek(w, big - 8), 0);
  EXPECT_EQ(w->writeU8(w, &kU8, 1), 0);
  EXPECT_EQ(w->seek(w, (3ull << 30) + 1), 0);
  EXPECT_EQ(w->write(w, "q", 1), 0);
  StrmWriteDestroy(w);

  StrmRead *r = FileStrmReadOpen(path.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->left, big);
  EXPECT_EQ(r->skip(r, (int64_t)(3ull << 30) + 1), 0);
  uint8_t q = 0;
  EXPECT_EQ(r->read(r, &q, 1), 1u);
  EXPECT_EQ(q, 'q');
  EXPECT_EQ(r->skip(r, (int64_t)(r->left - 8)), 0);
  uint64_t v = 0;
  EXPECT_EQ(r->readU8(r, &v, 1), 1u);
  EXPECT_EQ(v, kU8);
  StrmReadDestroy(r);
}

// A file that shrinks under a read stream fails the read that misses bytes.
TEST_F(StrmTest, FileShrinkingUnderTheStreamFails) {
  std::string path = Path("shrink.bin");
  WriteFile(path, std::string(10000, 's'));
  StrmRead *r = FileStrmReadOpen(path.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  char buf[10000];
  EXPECT_EQ(r->read(r, buf, 100), 100u);
  ASSERT_EQ(truncate(path.c_str(), 200), 0);
  EXPECT_EQ(r->read(r, buf, 5000), 0u);
  EXPECT_EQ(r->error, (uint32_t)STRM_E_FAILED);
  uint8_t b;
  EXPECT_EQ(r->peek(r, &b), STRM_E_FAILED);
  EXPECT_EQ(r->readLine(r, buf, 10), -1);
  StrmReadDestroy(r);
}

// /dev/full refuses every write: the failure sticks, reaches the caller's
// frame, and closing still frees everything (LeakSanitizer checks).
TEST_F(StrmTest, WriteFailuresStickAndCloseStillReleases) {
  StrmWrite *w = FileStrmWriteOpen("/dev/full");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->write(w, "abc", 3), 0);  // buffered
  EXPECT_EQ(w->flush(w), STRM_E_FAILED);
  EXPECT_EQ(w->error, (uint32_t)STRM_E_FAILED);
  EXPECT_EQ(w->write(w, "abc", 3), STRM_E_FAILED);
  EXPECT_EQ(w->seek(w, 0), STRM_E_FAILED);
  StrmWriteDestroy(w);

  // A close whose last write fails raises into the caller's frame.
  static StrmWrite *sW;
  sW = FileStrmWriteOpen("/dev/full");
  ASSERT_NE(sW, nullptr);
  EXPECT_EQ(sW->write(sW, "abc", 3), 0);
  EXPECT_EQ(RunInCkptFrame([](void *) { StrmWriteDestroy(sW); }, nullptr), STRM_E_FAILED);
  // So does a failing flush.
  sW = FileStrmWriteOpen("/dev/full");
  EXPECT_EQ(sW->write(sW, "abc", 3), 0);
  EXPECT_EQ(RunInCkptFrame([](void *) { sW->flush(sW); }, nullptr), STRM_E_FAILED);
  StrmWriteDestroy(sW);
  EXPECT_EQ(FileStrmWriteOpen(Path("no/such/dir").c_str()), nullptr);
}

TEST_F(StrmTest, SpecialPathWritesToStandardOutput) {
  std::string captured = Path("captured.txt");
  fflush(stdout);
  int saved = dup(1);
  int fd = open(captured.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  close(fd);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  static const char kSpecial[] = "out.tmp";
  std::string copy = kSpecial;  // equal bytes, another pointer
  FileStrmSelectStdout(kSpecial);
  StrmWrite *w = FileStrmWriteOpen(copy.c_str());
  StrmWrite *real = FileStrmWriteOpen("./out.tmp");
  ASSERT_TRUE(w && real);
  EXPECT_EQ(w->write(w, "to stdout\n", 10), 0);
  EXPECT_EQ(real->write(real, "to file\n", 8), 0);
  StrmWriteDestroy(w);
  StrmWriteDestroy(real);
  FileStrmSelectStdout(nullptr);
  EXPECT_GE(fprintf(stdout, "still open\n"), 0);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(ReadFile(captured), "to stdout\nstill open\n");
  EXPECT_EQ(ReadFile(Path("out.tmp")), "to file\n");
  ASSERT_EQ(chdir(cwd), 0);  // the program's folder, as the other cases find it
}

TEST_F(StrmTest, MemoryWriteBlocksPurgeAndSeek) {
  StrmWrite *w = MemStrmWriteCreate(0);
  ASSERT_NE(w, nullptr);
  uint64_t capacity = 99;
  EXPECT_EQ(MemStrmWritePurge(w, &capacity), nullptr);
  EXPECT_EQ(capacity, 0u);
  EXPECT_EQ(w->write(w, "abc", 3), 0);
  uint8_t *block = static_cast<uint8_t *>(MemStrmWritePurge(w, &capacity));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(capacity, 1024u);
  EXPECT_EQ(memcmp(block, "abc", 3), 0);
  for (int i = 3; i < 1024; i++) ASSERT_EQ(block[i], 0) << i;
  MemStrmFreeBlock(block);
  EXPECT_EQ(w->data, nullptr);
  EXPECT_EQ(w->size, 0u);

  // Growth keeps the bytes; seek clamps to the size and overwrites.
  std::string expect;
  for (int i = 0; i < 3000; i++) {
    uint16_t v = (uint16_t)i;
    EXPECT_EQ(w->writeU2(w, &v, 1), 0);
    expect += (char)(i >> 8);
    expect += (char)i;
  }
  EXPECT_EQ(w->seek(w, 1ull << 40), 0);
  EXPECT_EQ(w->position, 6000u);
  EXPECT_EQ(w->seek(w, 2), 0);
  EXPECT_EQ(w->write(w, "ZZ", 2), 0);
  expect.replace(2, 2, "ZZ");
  EXPECT_EQ(w->size, 6000u);
  EXPECT_EQ(w->flush(w), 0);
  EXPECT_EQ(std::string(static_cast<char *>(w->data), w->size), expect);
  StrmWriteDestroy(w);  // frees the block it still holds
}

TEST_F(StrmTest, MemoryReadCopyAndBorrow) {
  char data[] = "hello";
  StrmRead *copied = MemStrmReadCreate(data, 5, MEMSTRM_COPY);
  StrmRead *borrowed = MemStrmReadCreate(data, 5, 0);
  ASSERT_TRUE(copied && borrowed);
  data[0] = 'J';
  char out[6] = {};
  EXPECT_EQ(copied->read(copied, out, 10), 5u);
  EXPECT_STREQ(out, "hello");
  EXPECT_EQ(borrowed->read(borrowed, out, 10), 5u);
  EXPECT_STREQ(out, "Jello");
  EXPECT_EQ(borrowed->left, 0u);
  uint8_t b;
  EXPECT_EQ(borrowed->peek(borrowed, &b), 1);
  StrmReadDestroy(copied);
  StrmReadDestroy(borrowed);
  StrmRead *none = MemStrmReadCreate(nullptr, 0, MEMSTRM_COPY);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->read(none, out, 1), 0u);
  StrmReadDestroy(none);
  DbCapture capture(1);
  EXPECT_EQ(MemStrmReadCreate(nullptr, 5, 0), nullptr);
  EXPECT_TRUE(capture.contains("#[fail]"));
}

// Every allocation of the opens and of the growing writes is released when
// it fails (the sweep checks the heap's live bytes).
TEST_F(StrmTest, AllocationFailuresReleaseEverything) {
  static std::string *sPath;
  std::string path = Path("sweep.bin");
  WriteFile(path, std::string(3000, 'w'));
  sPath = &path;
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  StrmRead *r = FileStrmReadOpen(sPath->c_str(), nullptr);
                  CkptArm1(1, [](void *p) { StrmReadDestroy(static_cast<StrmRead *>(p)); }, r);
                  char buf[3000];
                  r->read(r, buf, 3000);  // grows the read-ahead buffer
                },
                nullptr),
            0);
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  StrmWrite *w = FileStrmWriteOpen(sPath->c_str());
                  CkptArm1(1, [](void *p) { StrmWriteDestroy(static_cast<StrmWrite *>(p)); }, w);
                  static char big[40000];
                  w->write(w, big, sizeof big);  // grows the write buffer
                },
                nullptr),
            0);
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  StrmWrite *w = MemStrmWriteCreate(0);
                  CkptArm1(1, [](void *p) { StrmWriteDestroy(static_cast<StrmWrite *>(p)); }, w);
                  static char big[5000];
                  w->write(w, big, sizeof big);
                  w->write(w, big, sizeof big);
                  StrmRead *r = MemStrmReadCreate(big, sizeof big, MEMSTRM_COPY);
                  StrmReadDestroy(r);
                },
                nullptr),
            0);
}

TEST(Watch, ReportsChangedWordsUntilRemoved) {
  EnsureCkptBlock();
  EXPECT_EQ(WatchVerifyAll(), 1);
  static void *word = reinterpret_cast<void *>(0x1234);
  static void *other = nullptr;
  WatchSetItem(&word, "word");
  WatchSetItem(&other, "other");
  EXPECT_EQ(WatchVerifyAll(), 1);
  word = reinterpret_cast<void *>(0x5678);
  {
    DbCapture capture(1);
    EXPECT_EQ(WatchVerifyAll(), 0);
    char expect[128];
    snprintf(expect, sizeof expect, "WATCH ITEM %p (word) WAS %p NOW %p", (void *)&word,
             reinterpret_cast<void *>(0x1234), reinterpret_cast<void *>(0x5678));
    EXPECT_TRUE(capture.contains(expect)) << capture.text();
    EXPECT_FALSE(capture.contains("(other)"));
  }
  EXPECT_EQ(WatchVerifyAll(), 0) << "the recorded value is kept";
  WatchSetItem(&word, nullptr);
  EXPECT_EQ(WatchVerifyAll(), 1);
  WatchSetItem(&other, nullptr);
  WatchSetItem(&other, nullptr);  // nothing left to remove
}

}  // namespace
