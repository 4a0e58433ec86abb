// ctest label: thread (also run under ThreadSanitizer)
// Record stores: the file layout byte by byte, opening, the store object's
// paths, bookmarks, base stack, enumeration and block data, a large store
// checked by an independent Python reader, space reuse, damaged files,
// allocation failures and managed stores shared between threads.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <brevik/blk.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/recstore.h>
#include <brevik/strmunit.h>

#include "faultinject.h"
#include "testfiles.h"

namespace {

// The high bit of each code makes it negative as a signed value, so a plain `r < 0` catches these
// failures. The results 0 and 1 pass that test, and both are ordinary answers of the store calls.
constexpr KxResult kFailed = (KxResult)0x84000001u;
constexpr KxResult kNotFound = (KxResult)0x80000017u;
constexpr KxResult kReadOnly = (KxResult)0x80000009u;
constexpr KxResult kRange = (KxResult)0x80000015u;
constexpr KxResult kBadArg = (KxResult)0x80000003u;
constexpr const char *kKind = "imagarch";

::testing::Environment *const gEnv = AddStartedEnvironment(StreamStartup, StreamShutdown, true);

// Packs four characters with the first in the top byte, so "IMAG" becomes 0x494D4147. The array
// parameter of five accepts exactly four characters and the terminator, and the step through
// uint8_t keeps a character above 0x7F from spreading its sign over the other bytes.
constexpr uint32_t Code(const char (&s)[5]) {
  return ((uint32_t)(uint8_t)s[0] << 24) | ((uint32_t)(uint8_t)s[1] << 16) |
         ((uint32_t)(uint8_t)s[2] << 8) | (uint32_t)(uint8_t)s[3];
}
constexpr uint32_t kIMAG = Code("IMAG");
constexpr uint32_t kBLKS = Code("BLKS");

// Identifiers passed to XObjectQuery to get a block reader or a block writer for a store. The
// store must answer to these exact values.
const GUID kReadIID = {0x36A00A47, 0x2664, 0x49E0, {0xBA, 0xFF, 0x26, 0x3E, 0x63, 0x85, 0x32, 0xB5}};
const GUID kWriteIID = {0xADE569E1, 0xE9A1, 0x4AD6, {0xB6, 0x25, 0x63, 0x40, 0x93, 0x66, 0x09, 0x65}};

// A store object released at the end of the scope.
struct Store {
  RecordStore s = nullptr;
  Store() = default;
  // With a null result pointer the open result is dropped, so a test that needs the reason of a
  // failure must pass one. Tests that pass none look at s or go on to calls that fail by
  // themselves.
  Store(const std::string &path, int32_t flags, int32_t *result = nullptr, const char *kind = kKind) {
    int32_t r = RecordStoreOpen(path.c_str(), kind, flags, &s);
    if (result)
      *result = r;
  }
  // A copy would release the same store a second time, so copying is ruled out. A test that opens
  // into an existing Store, as the fixture below does, writes to the member s directly.
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;
  ~Store() { Close(); }
  // Setting s to null lets a test close early, in order to read the file's bytes, and still leave
  // the destructor with nothing to release.
  void Close() {
    if (s)
      XObjectRelease(s);
    s = nullptr;
  }
  // Lends the handle to the Rec calls; ownership stays here, so the borrowed value must not be
  // used after Close.
  operator RecordStore() const { return s; }
};

using Elem = std::pair<uint32_t, std::string>;
using RPath = std::vector<Elem>;

// Selects a path from the top level: each leading element becomes the base.
KxResult SelectPath(RecordStore s, const RPath &p) {
  // Starts from an empty base stack so that the first element is looked up at the top level. For
  // {parent, t1} this selects parent, pushes it as the base and selects t1 under it. The result is
  // that of the last element: 0 for a record that exists, 1 for a path that names none yet,
  // negative for a failure.
  RecBase(s, RECBASE_CLEAR);
  KxResult r = 1;
  for (size_t i = 0; i < p.size(); i++) {
    r = RecSelect(s, p[i].first, p[i].second.c_str(), nullptr);
    // A result of 1 does not stop the walk: a path may lead through parents that do not exist yet,
    // and they come into being when a record below them is given a size. The last element is not
    // pushed, because it is to be the current record and not a base.
    if (r < 0 || i + 1 == p.size())
      break;
    RecBase(s, RECBASE_PUSH);
  }
  // Clearing the base leaves the selection alone, so the caller can work on the record at once,
  // and a later RecSelect without a bookmark starts from the top level again.
  RecBase(s, RECBASE_CLEAR);
  return r;
}

// Replaces the whole data of a record, creating it if needed. The size has to be set first, since
// RecWrite does not grow a record: a write past the end gives kRange, and one to a record without
// data gives kNotFound.
KxResult PutData(RecordStore s, const RPath &p, const std::string &data) {
  KxResult r = SelectPath(s, p);
  if (r < 0)
    return r;
  if ((r = RecSetSize(s, data.size())) < 0)
    return r;
  return RecWrite(s, data.data(), 0, data.size());
}

std::string GetData(RecordStore s) {
  uint64_t n = 0;
  if (RecSize(s, &n) != 0)
    return "<none>";
  std::string d(n, '\0');
  EXPECT_EQ(RecRead(s, d.data(), 0, n), 0);
  return d;
}

uint32_t Crc32(const std::string &d) {
  static uint32_t table[256];
  // Entry 1 serves as the mark that the table is filled. Entry 0 could not, because its computed
  // value is 0 as well.
  if (!table[1]) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  // This is the common reflected CRC-32, starting from all ones and inverted at the end, so the
  // text "123456789" gives cbf43926 and empty data give 0. The Python reader must compute the same
  // sum for the listings to agree.
  uint32_t crc = ~0u;
  for (unsigned char b : d)
    crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Names are written as hex digits so that spaces, slashes or line ends in them cannot break up a
// listing line. Going through unsigned char keeps each byte to two digits, which with the
// terminator fill b exactly.
std::string Hex(const std::string &s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Turns a path into text that can be compared: {{1, "ab"}, {2, "c"}} becomes
// "00000001:6162/00000002:63". Code and name are both part of it, since siblings may share a name
// when their codes differ.
std::string Key(const RPath &p) {
  std::string k;
  char b[16];
  for (const Elem &e : p) {
    snprintf(b, sizeof b, "%08x:", e.first);
    if (!k.empty())
      k += "/";
    k += b + Hex(e.second);
  }
  return k;
}

// One listing line holds the key, the data size and the checksum. A record without data ends in "
// - -", while one with 0 bytes of data ends in " 0 00000000", so a mix-up of the two shows in the
// comparison.
std::string Line(const RPath &p, const std::optional<std::string> &data) {
  char b[64];
  if (!data)
    return Key(p) + " - -";
  snprintf(b, sizeof b, " %zu %08x", data->size(), Crc32(*data));
  return Key(p) + b;
}

// Every record of the store, found through the store's own enumeration.
void Walk(RecordStore s, RecBookmark *base, const RPath &prefix, std::vector<std::string> *out) {
  // Starting from -1 shows up a count that is reported as successful but was not written.
  int32_t n = -1;
  ASSERT_EQ(RecCount(s, 0, &n, base), 0);
  for (int32_t i = 0; i < n; i++) {
    // The child is selected through the base bookmark each time round, because the recursive call
    // below moves the current selection to deeper records. For the top level the bookmark is null
    // and the cleared base stack decides.
    ASSERT_EQ(RecSelectChild(s, 0, i, base), 0);
    uint32_t code = 0;
    const char *name = nullptr;
    ASSERT_EQ(RecID(s, &code), 0);
    ASSERT_EQ(RecName(s, &name), 0);
    RPath p = prefix;
    p.push_back({code, name});
    uint64_t size;
    std::optional<std::string> data;
    if (RecSize(s, &size) == 0)
      data = GetData(s);
    out->push_back(Line(p, data));
    // The bookmark keeps this child's place as the base for the level below, whatever that level
    // selects meanwhile. It is marked while the child is still the current record.
    RecBookmark *here = nullptr;
    ASSERT_EQ(RecNewBookmark(s, &here), 0);
    ASSERT_EQ(RecMark(s, here), 0);
    Walk(s, here, p, out);
  }
}

// Clearing the base makes the null bookmark mean the top level. Sorting takes the order of
// enumeration out of the comparison, as the store's order depends on where entries happen to lie.
std::vector<std::string> ListOwn(RecordStore s) {
  std::vector<std::string> lines;
  RecBase(s, RECBASE_CLEAR);
  Walk(s, nullptr, {}, &lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Runs the separate Python reader on the file and splits its output into lines. They are compared
// with sorted lists and not sorted here, so the script has to print them in the same byte order.
// The path stands between single quotes in the command and so may not contain one.
std::vector<std::string> ListOracle(const std::string &file) {
  std::string out = RunCommand("/usr/bin/python3 " +
                               SourcePath("brevik/tests/oracles/recstore_list.py") + " '" +
                               file + "' " + kKind);
  std::vector<std::string> lines;
  size_t at = 0, nl;
  // Text after the last line end is not taken, so the script must end its last line too.
  while ((nl = out.find('\n', at)) != std::string::npos) {
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Reads eight bytes with the lowest first, by working down from the highest: 10 10 and six zeros
// give 0x1010, which is 4112. The cast stops bytes above 0x7F from being sign-extended. The caller
// must make sure that at + 8 lies within the string.
uint64_t Le64(const std::string &b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--)
    v = (v << 8) | (uint8_t)b[at + i];
  return v;
}

// A path that cannot be examined counts as 0 bytes. A valid store has at least its 16-byte header,
// so the two cases cannot be confused.
uint64_t FileSize(const std::string &path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? (uint64_t)sb.st_size : 0;
}

std::string RandomBytes(std::mt19937 &rng, size_t n) {
  std::string d(n, '\0');
  for (char &c : d)
    c = (char)(rng() & 0xFF);
  return d;
}

// A folder for tests that close many stores: in memory when the system has
// /dev/shm, since every close of a changed store waits for the disk.
class MemoryDir {
 public:
  explicit MemoryDir(const char *tag) {
    std::string name = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                       "/orvan-" + tag + "-XXXXXX";
    // mkdtemp puts the unique letters into name itself, so name is the folder's path only after
    // the call succeeds. Until then dir_ stays empty, and the destructor uses that to remove
    // nothing.
    if (mkdtemp(name.data()))
      dir_ = name;
    EXPECT_FALSE(dir_.empty()) << name;
  }
  ~MemoryDir() {
    if (!dir_.empty()) {
      EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
  }
  std::string Path(const char *name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Writes bytes as the pending data of the current record through the block writer.
void WritePending(RecordStore s, const std::string &bytes) {
  // The writer is released before its bytes are stored, so they are kept with the store and not
  // with this reference. The next RecSelect writes them to the record that was current here, and
  // it is that call which reports any failure.
  BlkWrite w = XObjectQuery(s, &kWriteIID);
  ASSERT_NE(w, nullptr);
  BlkWriteU1(w, (const uint8_t *)bytes.data(), (int32_t)bytes.size());
  XObjectRelease(w);
}

// ---- The file layout ------------------------------------------------------

TEST(RecordStoreFile, NewStoreIsTheHeaderAlone) {
  ScratchDir dir("recstore");
  std::string f = dir.Path("a.isis");
  {
    int32_t r = -1;
    Store s(f, RECSTORE_WRITE, &r);
    ASSERT_NE(s.s, nullptr);
    // The open result is 1 when the store begins empty and 0 when existing contents were opened,
    // which the last open in this test shows.
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(XObjectType(s), "ISIS");
  }
  // The length of 16 is given because the literal holds zero bytes, at which a plain construction
  // would stop. The header is four letters, four zero bytes and the kind, padded with zeros to
  // eight.
  EXPECT_EQ(ReadWholeFile(f), std::string("ISIS\0\0\0\0imagarch", 16));
  {
    Store s(f, RECSTORE_WRITE, nullptr, "abc");
  }
  EXPECT_EQ(ReadWholeFile(f), std::string("ISIS\0\0\0\0abc\0\0\0\0\0", 16));
  int32_t r = -1;
  Store s(f, 0, &r, "abc");
  ASSERT_NE(s.s, nullptr);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ListOwn(s).size(), 0u);
}

TEST(RecordStoreFile, EntriesChunksAndFreeRunsAreLaidOutByteForByte) {
  ScratchDir dir("recstore");
  std::string f = dir.Path("a.isis");
  Store s(f, RECSTORE_WRITE);
  // Selecting alone stores nothing and returns 1 for the new path. It is RecSetSize, even with
  // size 0, that adds the entry to the file.
  ASSERT_EQ(SelectPath(s, {{kIMAG, "img1"}}), 1);
  ASSERT_EQ(RecSetSize(s, 0), 0); // creates the record
  s.Close();
  std::string b = ReadWholeFile(f);
  ASSERT_GE(b.size(), 4112u);
  // The first chunk begins at 16 with the offset of the next chunk, 0 for none, and its own size,
  // which includes these 16 bytes. Entries start at 32, and the chunk ends at 16 + 4096 = 4112.
  EXPECT_EQ(Le64(b, 16), 0u);    // last chunk
  EXPECT_EQ(Le64(b, 24), 4096u); // its size
  // An entry is the byte 0x33, three 8-byte fields for data offset, data size and parent, a 4-byte
  // code and the name with its terminator: 30 bytes plus the name. For "img1" that is 34, so the
  // free run starts at 66.
  EXPECT_EQ((uint8_t)b[32], 0x33);
  EXPECT_NE(Le64(b, 33), 0u); // data of 0 bytes is still data
  EXPECT_EQ(Le64(b, 41), 0u);
  EXPECT_EQ(Le64(b, 49), 0u); // top level
  EXPECT_EQ(b.substr(57, 9), std::string("IMAGimg1\0", 9));
  EXPECT_EQ((uint8_t)b[66], 0x55);
  // The length of a free run counts its own marker and length field, so it reaches to the end of
  // the chunk: 66 + 4046 = 4112.
  EXPECT_EQ(Le64(b, 67), 4096u - 16 - 34);

  // A child and data: the child's parent field is the parent's entry offset.
  Store u(f, RECSTORE_UPDATE);
  ASSERT_EQ(PutData(u, {{kIMAG, "img1"}, {kBLKS, "t"}}, "0123456789"), 0);
  u.Close();
  b = ReadWholeFile(f);
  EXPECT_EQ((uint8_t)b[66], 0x33);
  // The parent field lies 17 bytes into the entry, after the marker and the two data fields. The
  // value 32 is where the entry of "img1" starts.
  EXPECT_EQ(Le64(b, 66 + 17), 32u);
  uint64_t data = Le64(b, 66 + 1);
  EXPECT_EQ(Le64(b, 66 + 9), 10u);
  EXPECT_GE(data, 4112u);
  EXPECT_EQ(b.substr(data, 10), "0123456789");
  EXPECT_EQ(b.substr(66 + 25, 6), std::string("BLKSt\0", 6));
  // The child's entry takes 30 + 1 = 31 bytes, so the free run moves from 66 to 97 and shrinks by
  // the same amount to 4015.
  EXPECT_EQ((uint8_t)b[66 + 31], 0x55);
  EXPECT_EQ(Le64(b, 66 + 32), 4096u - 16 - 34 - 31);

  // Deleting both leaves one free run that fills the chunk.
  Store d(f, RECSTORE_UPDATE);
  ASSERT_EQ(SelectPath(d, {{kIMAG, "img1"}}), 0);
  ASSERT_EQ(RecDelete(d), 0);
  d.Close();
  b = ReadWholeFile(f);
  EXPECT_EQ(Le64(b, 24), 4096u);
  EXPECT_EQ((uint8_t)b[32], 0x55);
  // The run now covers everything after the chunk's 16-byte header: 34 + 31 + 4015 = 4080. The
  // chunk itself keeps its size and place.
  EXPECT_EQ(Le64(b, 33), 4080u);
  Store r(f, 0);
  EXPECT_EQ(ListOwn(r).size(), 0u);
}

TEST(RecordStoreFile, ShortFreeRunsAreWrittenAsFFAndReadBackAsOneRun) {
  ScratchDir dir("recstore");
  std::string f = dir.Path("a.isis");
  {
    Store s(f, RECSTORE_WRITE);
    ASSERT_EQ(PutData(s, {{1, "aaaaaaaaaa"}}, "x"), 0); // entry of 40 bytes at 32
    ASSERT_EQ(PutData(s, {{2, "b"}}, "y"), 0);
    ASSERT_EQ(SelectPath(s, {{1, "aaaaaaaaaa"}}), 0);
    ASSERT_EQ(RecDelete(s), 0);
    ASSERT_EQ(PutData(s, {{3, "ccccc"}}, "z"), 0); // 35 bytes into the 40-byte hole
  }
  std::string b = ReadWholeFile(f);
  EXPECT_EQ((uint8_t)b[32], 0x33);
  EXPECT_EQ(b.substr(57, 10), std::string("\0\0\0\3ccccc", 9) + '\0');
  // A free run with a length needs at least 9 bytes, one for the marker and eight for the number.
  // The new entry ends at 67 and the next one starts at 72, so the 5 bytes between are filled with
  // 0xFF one by one.
  EXPECT_EQ(b.substr(67, 5), std::string(5, '\xFF'));
  EXPECT_EQ((uint8_t)b[72], 0x33);
  {
    Store s(f, RECSTORE_UPDATE);
    std::vector<std::string> own = ListOwn(s);
    EXPECT_EQ(own, ListOracle(f));
    ASSERT_EQ(own.size(), 2u);
    // Deleting the record joins its entry and the short run into one run.
    ASSERT_EQ(SelectPath(s, {{3, "ccccc"}}), 0);
    ASSERT_EQ(RecDelete(s), 0);
  }
  b = ReadWholeFile(f);
  EXPECT_EQ((uint8_t)b[32], 0x55);
  // The 35 bytes of the entry and the 5 filler bytes add up to the 40 of the original hole, which
  // is long enough for a marked run again.
  EXPECT_EQ(Le64(b, 33), 40u);
  Store s(f, 0);
  EXPECT_EQ(ListOwn(s), ListOracle(f));
}

TEST(RecordStoreFile, LongNamesGetChunksLargeEnoughAndChunksGrowGeometrically) {
  ScratchDir dir("recstore");
  std::string f = dir.Path("a.isis");
  std::string longName(5000, 'n');
  {
    Store s(f, RECSTORE_WRITE);
    ASSERT_EQ(PutData(s, {{kIMAG, longName}}, "data"), 0);
    ASSERT_EQ(PutData(s, {{kIMAG, "second"}}, "more"), 0);
  }
  std::string b = ReadWholeFile(f);
  // The entry needs 5030 bytes and the chunk header 16, together 5046. That is more than the usual
  // 4096, so the chunk is made to measure and a second record needs a chunk of its own.
  uint64_t first = 5000 + 30 + 16;
  EXPECT_EQ(Le64(b, 24), first); // exactly the entry, no free run
  uint64_t second = Le64(b, 16); // the chain goes on, past the first record's data
  // The four bytes "data" follow the first chunk directly, from 5062, so the second chunk starts
  // at 5066. Its size is twice that of the first, 10092.
  EXPECT_EQ(second, 16 + first + 4);
  EXPECT_EQ(Le64(b, second), 0u);
  EXPECT_EQ(Le64(b, second + 8), 2 * first);
  Store s(f, 0);
  EXPECT_EQ(ListOwn(s), ListOracle(f));
  EXPECT_EQ(ListOwn(s).size(), 2u);
}

TEST(RecordStoreFile, FreedDataSpaceIsReusedAfterReopening) {
  ScratchDir dir("recstore");
  std::string f = dir.Path("a.isis");
  {
    Store s(f, RECSTORE_WRITE);
    ASSERT_EQ(SelectPath(s, {{kIMAG, "a"}}), 1);
    ASSERT_EQ(RecSetSize(s, 100), 0);
    ASSERT_EQ(RecSetSize(s, 200), 0); // the first block is left free
  }
  std::string b = ReadWholeFile(f);
  // Growing from 100 to 200 bytes takes a new block before the old one is given up, so the data
  // move from 4112 to 4212. No entry refers to the first 100 bytes any more.
  uint64_t second = Le64(b, 33);
  EXPECT_EQ(second, 4112u + 100);
  {
    Store s(f, RECSTORE_UPDATE);
    ASSERT_EQ(SelectPath(s, {{kIMAG, "b"}}), 1);
    ASSERT_EQ(RecSetSize(s, 100), 0);
  }
  b = ReadWholeFile(f);
  // The entry of "a" takes 31 bytes from 32, so that of "b" starts at 63 and its data offset one
  // byte later. The file keeps its length of 4412 because the hole fits the 100 bytes exactly.
  EXPECT_EQ(Le64(b, 32 + 31 + 1), 4112u); // b's data went into the reclaimed block
  EXPECT_EQ(FileSize(f), 4112u + 100 + 200);
}

// ---- Opening ---------------------------------------------------------------

TEST(RecordStoreOpen, FlagsAndStatesOfThePath) {
  ScratchDir dir("recstore");
  std::string missing = dir.Path("missing.isis");
  std::string f = dir.Path("a.isis");
  { Store s(f, RECSTORE_WRITE); ASSERT_EQ(PutData(s, {{1, "kept"}}, "abc"), 0); }
  std::string ro = dir.Path("ro.isis");
  { Store s(ro, RECSTORE_WRITE); }
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);

  // The path, the flags and the kind each decide cases here. "imagarc" is the stored kind less its
  // last letter, so the comparison has to cover all eight bytes, and a kind of nine letters is
  // turned down as an argument although the file could be written.
  struct Case {
    std::string path;
    int32_t flags;
    int32_t result;
    const char *kind;
  } cases[] = {
      {missing, 0, kNotFound, kKind},
      {missing, RECSTORE_MUSTEXIST | RECSTORE_WRITE, kNotFound, kKind},
      {missing, RECSTORE_UPDATE | RECSTORE_MUSTEXIST, kNotFound, kKind},
      {dir.path(), 0, kReadOnly, kKind},
      {dir.path(), RECSTORE_UPDATE, kReadOnly, kKind},
      {ro, RECSTORE_UPDATE, kReadOnly, kKind},
      {ro, RECSTORE_WRITE, kReadOnly, kKind},
      {ro, 0, 0, kKind},
      {f, 0, kNotFound, "other"},
      {f, RECSTORE_UPDATE, kNotFound, "imagarc"},
      {f, RECSTORE_WRITE, kBadArg, "ninechars"},
      {dir.Path("nofolder/x.isis"), RECSTORE_WRITE, kNotFound, kKind},
  };
  for (const Case &c : cases) {
    // Starting from a value that is not null shows that a failed open sets the handle to null
    // itself and does not just leave it untouched.
    RecordStore s = reinterpret_cast<RecordStore>(1);
    EXPECT_EQ(RecordStoreOpen(c.path.c_str(), c.kind, c.flags, &s), c.result) << c.path << " " << c.flags;
    EXPECT_EQ(s == nullptr, c.result != 0);
    XObjectRelease(s);
  }
  // None of the failures touched the existing file.
  Store s(f, 0);
  EXPECT_EQ(SelectPath(s, {{1, "kept"}}), 0);
  EXPECT_EQ(GetData(s), "abc");
  s.Close();
  // Update keeps the contents, write empties the file.
  { Store u(f, RECSTORE_UPDATE); EXPECT_EQ(SelectPath(u, {{1, "kept"}}), 0); }
  // WRITE and UPDATE together act as UPDATE: the result is 0 and the contents stay. WRITE alone
  // then gives 1 and leaves just the 16-byte header.
  int32_t r = -1;
  { Store w(f, RECSTORE_WRITE | RECSTORE_UPDATE, &r); EXPECT_EQ(r, 0); }
  { Store w(f, RECSTORE_WRITE, &r); EXPECT_EQ(r, 1); }
  EXPECT_EQ(FileSize(f), 16u);
  { Store m(missing, RECSTORE_UPDATE, &r); EXPECT_EQ(r, 1); }
  EXPECT_EQ(FileSize(missing), 16u);
}

TEST(RecordStoreOpen, BadHeadersAreRefused) {
  ScratchDir dir("recstore");
  std::string f = dir.Path("a.isis");
  // A file that is cut short gives kFailed, while a whole header with other leading bytes gives
  // kNotFound. All are opened for update, which shows that a file that exists, even an empty one,
  // is not turned into a new store.
  struct Case {
    std::string bytes;
    KxResult code;
  } cases[] = {
      {std::string("ISIS\0\0\0\0imag", 12), kFailed},
      {std::string("ISIT\0\0\0\0imagarch", 16), kNotFound},
      {std::string("ISIS\1\0\0\0imagarch", 16), kNotFound},
      {std::string("ISIS\0\0\0\0imagarch\0\0\0", 19), kFailed}, // chunk header cut short
      {std::string(), kFailed},
  };
  for (const Case &c : cases) {
    WriteWholeFile(f, c.bytes);
    RecordStore s = nullptr;
    EXPECT_EQ(RecordStoreOpen(f.c_str(), kKind, RECSTORE_UPDATE, &s), c.code) << Hex(c.bytes);
    EXPECT_EQ(s, nullptr);
  }
}

// ---- The store object -------------------------------------------------------

class RecordStoreObject : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.Path("obj.isis");
    int32_t r = RecordStoreOpen(file_.c_str(), kKind, RECSTORE_WRITE, &s_.s);
    ASSERT_EQ(r, 1);
  }
  // Members are destroyed in reverse order, so the folder must be declared before the store: the
  // store is then closed while its file still exists.
  ScratchDir dir_{"recobj"};
  std::string file_;
  Store s_;
};

TEST_F(RecordStoreObject, PendingBlockDataBecomeTheRecordsData) {
  RecordStore s = s_;
  EXPECT_EQ(RecSelect(s, kIMAG, "img", nullptr), 1);
  BlkWrite w = XObjectQuery(s, &kWriteIID);
  ASSERT_NE(w, nullptr);
  const BlkDef defs[] = {{Code("SIZE"), "size"}, {0, nullptr}};
  const int32_t values[3] = {640, -480, 7};
  BlkWriteBlock(w, &defs[0], 0);
  BlkWriteI4(w, values, 3);
  BlkWriteEnd(w);
  XObjectRelease(w);
  EXPECT_EQ(RecSelect(s, kIMAG, "img", nullptr), 0); // stored before the path is looked up
  uint64_t size = 0;
  ASSERT_EQ(RecSize(s, &size), 0);
  // Three integers take 12 bytes, and the block adds 6 of its own in front or around them, 18 in
  // all.
  EXPECT_EQ(size, 4u + 2 + 12);
  // The reader reads the current record; selecting elsewhere and back reads afresh.
  BlkRead r = XObjectQuery(s, &kReadIID);
  ASSERT_NE(r, nullptr);
  int32_t got[3] = {};
  ASSERT_EQ(BlkFindBlock(r, defs, 0), defs[0].id);
  EXPECT_EQ(BlkReadI4(r, got, 3), 3);
  EXPECT_EQ(got[1], -480);
  BlkReadEnd(r);
  EXPECT_EQ(RecSelect(s, kIMAG, "none", nullptr), 1);
  EXPECT_EQ(BlkFindBlock(r, defs, 0), 0u); // no such record: an empty stream
  EXPECT_EQ(RecSelect(s, kIMAG, "img", nullptr), 0);
  EXPECT_EQ(BlkFindBlock(r, defs, 0), defs[0].id);
  BlkReadEnd(r);
  // The reader outlives the store without reading freed memory.
  s_.Close();
  EXPECT_EQ(BlkFindBlock(r, defs, 0), 0u);
  XObjectRelease(r);
  Store again(file_, 0);
  EXPECT_EQ(SelectPath(again, {{kIMAG, "img"}}), 0);
  EXPECT_EQ(XObjectQuery(again, &kWriteIID), nullptr); // read-only: no writer
}

TEST_F(RecordStoreObject, PendingDataSurviveAFailedStore) {
  RecordStore s = s_;
  ASSERT_EQ(RecSelect(s, kIMAG, "a", nullptr), 1);
  WritePending(s, "first");
  // Running out of memory while storing: the call fails, nothing is lost.
  HeapTestFailAfter(0);
  // The failure is switched on around this single call, so that the test's own strings and
  // messages are not hit by it. The result is checked after it is off again.
  KxResult r = RecSelect(s, kIMAG, "b", nullptr);
  HeapTestFailAfter(-1);
  EXPECT_EQ(r, KXe_OUTOFMEMORY);
  const char *name = nullptr;
  ASSERT_EQ(RecName(s, &name), 0);
  EXPECT_STREQ(name, "a"); // the path did not change
  // The file refusing to grow: the new block is given back, the old data stay.
  ASSERT_EQ(RecSelect(s, kIMAG, "b", nullptr), 1);
  ASSERT_EQ(RecSelect(s, kIMAG, "a", nullptr), 0);
  EXPECT_EQ(GetData(s), "first");
  // No hole in this small file can take 100000 bytes, so storing them has to make the file longer,
  // which the limit set below prevents.
  WritePending(s, std::string(100000, 'x'));
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit tight = old;
  tight.rlim_cur = FileSize(file_);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; when it is
  // ignored the write fails with an error instead. The limit holds for all files of the process,
  // so it and the handler are put back before anything is reported. Lowering just the soft limit
  // makes that possible without privileges.
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  r = RecSelect(s, kIMAG, "b", nullptr);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(r, kFailed);
  EXPECT_EQ(GetData(s), "first");
  // The pending bytes are still there, and this select, which may grow the file again, stores them
  // in "a" before it moves on to "b".
  ASSERT_EQ(RecSelect(s, kIMAG, "b", nullptr), 1);
  ASSERT_EQ(RecSelect(s, kIMAG, "a", nullptr), 0);
  EXPECT_EQ(GetData(s), std::string(100000, 'x'));
  // Data written with no record selected have nowhere to go.
  ASSERT_EQ(RecDelete(s), 0);
  WritePending(s, "lost");
  // After the delete no record is current, so the pending bytes have no owner. The first select
  // reports that and drops them; the second one finds nothing pending and works as usual.
  EXPECT_EQ(RecSelect(s, kIMAG, "c", nullptr), kNotFound);
  EXPECT_EQ(RecSelect(s, kIMAG, "c", nullptr), 1);
}

TEST_F(RecordStoreObject, BaseStackBookmarksAndNames) {
  RecordStore s = s_;
  EXPECT_EQ(RecBase(s, RECBASE_POP), kRange);
  EXPECT_EQ(RecBase(s, 7), kBadArg);
  uint32_t code;
  const char *name;
  EXPECT_EQ(RecID(s, &code), kNotFound);
  EXPECT_EQ(RecName(s, &name), kNotFound);
  RecBookmark *bm = nullptr;
  ASSERT_EQ(RecNewBookmark(s, &bm), 0);
  EXPECT_EQ(RecMark(s, bm), kNotFound);

  ASSERT_EQ(RecSelect(s, kIMAG, "parent", nullptr), 1);
  ASSERT_EQ(RecBase(s, RECBASE_PUSH), 0);
  // The base "parent" is not in the file yet; giving "t1" a size creates both. That is why
  // "parent" is later found as a record without data.
  ASSERT_EQ(RecSelect(s, kBLKS, "t1", nullptr), 1); // under the base
  ASSERT_EQ(RecSetSize(s, 3), 0);
  ASSERT_EQ(RecWrite(s, "abc", 0, 3), 0);
  ASSERT_EQ(RecMark(s, bm), 0);
  ASSERT_EQ(RecSelect(s, kBLKS, "t1", bm), 1); // under the bookmark: parent/t1/t1
  ASSERT_EQ(RecBase(s, RECBASE_POP), 0);
  ASSERT_EQ(RecSelect(s, kBLKS, "t1", nullptr), 1); // top level now
  ASSERT_EQ(RecGoTo(s, bm), 0);
  ASSERT_EQ(RecID(s, &code), 0);
  EXPECT_EQ(code, kBLKS);
  EXPECT_EQ(GetData(s), "abc");
  EXPECT_EQ(SelectPath(s, {{kIMAG, "parent"}, {kBLKS, "t1"}}), 0);

  // Two siblings may share a name when their codes differ.
  ASSERT_EQ(PutData(s, {{kIMAG, "twin"}}, "1"), 0);
  ASSERT_EQ(PutData(s, {{kBLKS, "twin"}}, "22"), 0);
  ASSERT_EQ(SelectPath(s, {{kBLKS, "twin"}}), 0);
  EXPECT_EQ(GetData(s), "22");

  // Ranges and missing data.
  EXPECT_EQ(SelectPath(s, {{kIMAG, "parent"}}), 0);
  uint64_t size;
  EXPECT_EQ(RecSize(s, &size), kNotFound);
  EXPECT_EQ(RecWrite(s, "x", 0, 1), kNotFound);
  ASSERT_EQ(SelectPath(s, {{kBLKS, "twin"}}), 0);
  char buf[4];
  EXPECT_EQ(RecRead(s, buf, 1, 2), kRange);
  EXPECT_EQ(RecWrite(s, "x", 2, 1), kRange);
  // An offset near the top of the range plus 2 wraps around to 1, which would look as if it lay
  // inside the two bytes. The range check must hold without relying on that sum.
  EXPECT_EQ(RecRead(s, buf, UINT64_MAX, 2), kRange);
  EXPECT_EQ(RecRead(s, buf, 0, 2), 0);
  EXPECT_EQ(RecSetSize(s, 1ull << 32), kFailed); // 4 GiB and more is refused
  EXPECT_EQ(GetData(s), "22");
  RecordStore none = nullptr;
  EXPECT_EQ(RecSelect(none, 1, "x", nullptr), kBadArg);
}

TEST_F(RecordStoreObject, CountSelectChildAndDelete) {
  RecordStore s = s_;
  int32_t n = -1;
  EXPECT_EQ(RecCount(s, 0, &n, nullptr), 0);
  EXPECT_EQ(n, 0);
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(PutData(s, {{i % 2 ? kIMAG : kBLKS, "r" + std::to_string(i)}}, "d"), 0);
  ASSERT_EQ(PutData(s, {{kIMAG, "r1"}, {kBLKS, "child"}}, "c"), 0);
  // Code 0 counts all codes, any other value just its own: r1 and r3 are IMAG, r0, r2 and r4 are
  // BLKS. The child of r1 is not counted, since a count covers one level.
  EXPECT_EQ(RecCount(s, 0, &n, nullptr), 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(RecCount(s, kIMAG, &n, nullptr), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(RecCount(s, Code("NONE"), nullptr, nullptr), 0);

  // An index past the end fails and leaves the path as it was.
  ASSERT_EQ(SelectPath(s, {{kBLKS, "r0"}}), 0);
  // Two IMAG records have the indexes 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(RecSelectChild(s, kIMAG, 2, nullptr), kRange);
  EXPECT_EQ(RecSelectChild(s, kIMAG, -1, nullptr), kRange);
  const char *name = nullptr;
  ASSERT_EQ(RecName(s, &name), 0);
  EXPECT_STREQ(name, "r0");

  // The children of r1, through a base and through a bookmark.
  ASSERT_EQ(SelectPath(s, {{kIMAG, "r1"}}), 0);
  RecBookmark *r1 = nullptr;
  ASSERT_EQ(RecNewBookmark(s, &r1), 0);
  ASSERT_EQ(RecMark(s, r1), 0);
  ASSERT_EQ(RecBase(s, RECBASE_PUSH), 0);
  EXPECT_EQ(RecCount(s, 0, &n, nullptr), 0);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(RecSelectChild(s, 0, 0, nullptr), 0);
  ASSERT_EQ(RecName(s, &name), 0);
  EXPECT_STREQ(name, "child");
  EXPECT_EQ(GetData(s), "c");
  RecBase(s, RECBASE_CLEAR);
  EXPECT_EQ(RecCount(s, 0, &n, r1), 0);
  EXPECT_EQ(n, 1);
  // A base that names nothing counts the top level.
  ASSERT_EQ(RecSelect(s, 9, "nothing", nullptr), 1);
  ASSERT_EQ(RecBase(s, RECBASE_PUSH), 0);
  EXPECT_EQ(RecCount(s, 0, &n, nullptr), 0);
  EXPECT_EQ(n, 5);
  RecBase(s, RECBASE_CLEAR);

  // Delete takes the subtree; the count is taken afresh and the name is gone.
  ASSERT_EQ(RecGoTo(s, r1), 0);
  ASSERT_EQ(RecDelete(s), 0);
  EXPECT_EQ(RecName(s, &name), kNotFound);
  EXPECT_EQ(RecDelete(s), kNotFound);
  EXPECT_EQ(RecCount(s, 0, &n, nullptr), 0);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(SelectPath(s, {{kIMAG, "r1"}, {kBLKS, "child"}}), 1);
  s_.Close();
  Store r(file_, 0);
  EXPECT_EQ(ListOwn(r), ListOracle(file_));
  EXPECT_EQ(ListOwn(r).size(), 4u);
  EXPECT_EQ(SelectPath(r, {{kBLKS, "r0"}}), 0);
  // The record exists and is current, so these refusals come from the store being open for
  // reading. Deleting answers with kFailed, not with kReadOnly as the other two do.
  EXPECT_EQ(RecSetSize(r, 1), kReadOnly);
  EXPECT_EQ(RecWrite(r, "x", 0, 1), kReadOnly);
  EXPECT_EQ(RecDelete(r), kFailed);
  EXPECT_EQ(GetData(r), "d");
}

// ---- A large store against the independent reader ----------------------------

TEST(RecordStoreLarge, ThousandRecordsReplacedAndDeletedMatchAnIndependentReader) {
  ScratchDir dir("recbig");
  std::string f = dir.Path("big.isis");
  std::mt19937 rng(20240611);
  // Holds what the store should contain after every step; a value without a string stands for a
  // record that exists but has no data. The fixed seed makes a failing sequence repeatable.
  std::map<RPath, std::optional<std::string>> model;
  std::vector<RPath> made;
  // The list includes 0, which means "all codes" in RecCount but is an ordinary code for a record,
  // and a value with the high bit set.
  const uint32_t codes[] = {kIMAG, kBLKS, 0, 0xDEADBEEF};
  {
    Store s(f, RECSTORE_WRITE);
    for (int i = 0; i < 1000; i++) {
      RPath p;
      if (!made.empty() && rng() % 3)
        p = made[rng() % made.size()];
      // Keeps paths to at most six elements: one that has reached six is cut back to two before
      // the new element is added.
      if (p.size() >= 6)
        p.resize(2);
      p.push_back({codes[rng() % 4], "r" + std::to_string(rng() % 400)});
      size_t size = rng() % 10 == 0 ? rng() % 100001 : rng() % 2049;
      std::string data = RandomBytes(rng, size);
      for (size_t k = 1; k < p.size(); k++)
        model.emplace(RPath(p.begin(), p.begin() + k), std::nullopt);
      // Must be tested before the model is updated below, or no path would count as new. A path
      // that comes up again replaces its data and is not listed twice.
      if (!model.count(p))
        made.push_back(p);
      if (i % 4 == 0) {
        ASSERT_GE(SelectPath(s, p), 0);
        WritePending(s, data); // stored by the next select
      } else {
        ASSERT_EQ(PutData(s, p, data), 0) << i;
      }
      model[p] = data;
    }
    for (int i = 0; i < 500; i++) {
      const RPath &p = made[rng() % made.size()];
      // The list made keeps paths that were deleted since, so the model decides whether there is
      // still something to change.
      if (!model.count(p))
        continue;
      if (rng() % 2) {
        std::string data = RandomBytes(rng, rng() % 30000);
        ASSERT_EQ(PutData(s, p, data), 0);
        model[p] = data;
      } else {
        ASSERT_EQ(SelectPath(s, p), 0);
        ASSERT_EQ(RecDelete(s), 0);
        // Deleting takes all records below too, so every path that begins with p leaves the model.
        // Testing the length first keeps std::equal from reading past the end of a shorter path.
        for (auto it = model.begin(); it != model.end();) {
          bool under = it->first.size() >= p.size() && std::equal(p.begin(), p.end(), it->first.begin());
          it = under ? model.erase(it) : std::next(it);
        }
      }
    }
  }
  std::vector<std::string> expected;
  for (const auto &[p, data] : model)
    expected.push_back(Line(p, data));
  // The map orders codes and raw names, the listings order text lines, so the expected lines have
  // to be sorted once more.
  std::sort(expected.begin(), expected.end());
  ASSERT_GT(expected.size(), 500u);
  EXPECT_EQ(ListOracle(f), expected);
  Store s(f, 0);
  EXPECT_EQ(ListOwn(s), expected);
}

TEST(RecordStoreLarge, FileSizeStaysFlatOverReplaceCycles) {
  ScratchDir dir("recflat");
  std::string f = dir.Path("flat.isis");
  std::mt19937 rng(5);
  Store s(f, RECSTORE_WRITE);
  // Same-size replacement through the block writer: after the first round
  // every new block goes where the block replaced before it was.
  uint64_t warm = 0;
  for (int cycle = 0; cycle < 1000; cycle++) {
    ASSERT_GE(RecSelect(s, kIMAG, ("fixed" + std::to_string(cycle % 20)).c_str(), nullptr), 0);
    WritePending(s, RandomBytes(rng, 4096));
    // At this point the data of cycles 0 to 39 are stored, two full rounds of the 20 names, and
    // those of cycle 40 are still pending. The file has then reached its lasting size.
    if (cycle == 40)
      warm = FileSize(f);
  }
  // Selecting another record stores the bytes still pending from the last cycle, so that the
  // measured size includes them.
  ASSERT_GE(RecSelect(s, kIMAG, "end", nullptr), 0);
  EXPECT_EQ(FileSize(f), warm);
  // Sizes that vary from 1000 to 8000 bytes: the free space is reused.
  uint64_t at200 = 0;
  for (int cycle = 0; cycle < 1000; cycle++) {
    ASSERT_GE(RecSelect(s, kIMAG, ("varied" + std::to_string(cycle % 20)).c_str(), nullptr), 0);
    WritePending(s, RandomBytes(rng, 1000 + rng() % 7000));
    if (cycle == 200)
      at200 = FileSize(f);
  }
  ASSERT_GE(RecSelect(s, kIMAG, "end", nullptr), 0);
  // Blocks of different sizes leave holes that do not always fit, so the size may still grow by an
  // eighth of what it was at cycle 200.
  EXPECT_LE(FileSize(f), at200 + at200 / 8);
}

// ---- Damaged files ---------------------------------------------------------------

// A store with nested records, data, free runs and two chunks.
std::string MakeSample(const std::string &f) {
  std::mt19937 rng(99);
  Store s(f, RECSTORE_WRITE);
  std::vector<RPath> made;
  for (int i = 0; i < 70; i++) {
    RPath p;
    if (!made.empty() && rng() % 2)
      p = made[rng() % made.size()];
    p.push_back({rng() % 2 ? kIMAG : kBLKS, "record-name-" + std::to_string(i) + std::string(rng() % 30, 'x')});
    EXPECT_EQ(PutData(s, p, RandomBytes(rng, rng() % 300)), 0);
    made.push_back(p);
  }
  for (int i = 0; i < 15; i++) {
    // The same path may be drawn twice or lie under one already deleted; SelectPath then gives 1
    // and there is nothing to delete.
    if (SelectPath(s, made[rng() % made.size()]) == 0)
      RecDelete(s);
  }
  s.Close();
  return ReadWholeFile(f);
}

TEST(RecordStoreDamage, MutatedFilesFailCleanlyOrStayUsable) {
  MemoryDir dir("recfuzz");
  std::string f = dir.Path("fuzz.isis");
  const std::string sample = MakeSample(dir.Path("sample.isis"));
  ASSERT_GT(sample.size(), 8192u);
  std::mt19937 rng(424242);
  int opened = 0;
  for (int round = 0; round < 300; round++) {
    std::string b = sample;
    int k = 1 + rng() % 4;
    for (int m = 0; m < k; m++) {
      size_t at = rng() % b.size();
      switch (rng() % 6) {
      case 0: b[at] = (char)rng(); break;
      case 1: { // a number: small, an offset inside the file, or huge
        // The generator yields 32 bits, so inverting the widened value sets the upper half to ones
        // and gives an offset or size far beyond any file. The other two choices give small
        // numbers and plausible offsets.
        uint64_t v = rng() % 3 == 0 ? rng() % 64 : rng() % 3 == 1 ? rng() % b.size() : ~(uint64_t)rng();
        at &= ~(size_t)7;
        for (int i = 0; i < 8 && at + i < b.size(); i++)
          b[at + i] = (char)(v >> (8 * i));
        break;
      }
      case 2: b.resize(16 + rng() % (b.size() - 16)); break;
      case 3: // the first chunk's chain or size
        for (int i = 0; i < 8; i++)
          b[16 + (rng() % 2) * 8 + i] = (char)((i == 0 ? (rng() % 3) * 16 : 0));
        break;
      case 4: b[at] = (char)0x33; break;
      default: b[at] = (char)0xFF; break;
      }
    }
    WriteWholeFile(f, b);
    RecordStore raw = nullptr;
    int32_t r = RecordStoreOpen(f.c_str(), kKind, 0, &raw);
    ASSERT_TRUE(r == 0 || r == kFailed || r == kNotFound) << "round " << round << ": " << std::hex << r;
    if (r != 0)
      continue;
    opened++;
    Store s;
    s.s = raw;
    // The listing is not compared with anything, as the damage may have changed names or data.
    // What counts is that each record of an accepted file can be reached and read.
    ListOwn(s);
    s.Close();
    // What was accepted stays acceptable after changes of ours.
    Store u(f, RECSTORE_UPDATE, &r);
    ASSERT_EQ(r, 0) << "round " << round;
    int32_t n = 0;
    RecCount(u, 0, &n, nullptr);
    if (n > 0 && RecSelectChild(u, 0, 0, nullptr) == 0) {
      ASSERT_EQ(RecDelete(u), 0);
    }
    // Puts a new record and its parent into the damaged store, so entry space and data space are
    // both taken from what the open worked out.
    ASSERT_EQ(PutData(u, {{kIMAG, "added"}, {kBLKS, "tile"}}, RandomBytes(rng, 500)), 0);
    u.Close();
    Store again(f, 0, &r);
    ASSERT_EQ(r, 0) << "round " << round;
    EXPECT_EQ(SelectPath(again, {{kIMAG, "added"}, {kBLKS, "tile"}}), 0);
  }
  // Without a minimum the test would pass even if every file were turned away and the steps after
  // opening had not run.
  EXPECT_GT(opened, 10) << "the mutations broke every file";
}

TEST(RecordStoreDamage, LoopsOverlapsAndBadParentsAreRefused) {
  ScratchDir dir("recbad");
  std::string f = dir.Path("bad.isis");
  std::string good;
  {
    Store s(f, RECSTORE_WRITE);
    ASSERT_EQ(PutData(s, {{kIMAG, "a"}, {kBLKS, "b"}}, "0123456789"), 0);
  }
  good = ReadWholeFile(f);
  // Entries: a at 32 (31 bytes), b at 63; the free run at 94; data at 4112.
  auto with = [&](size_t at, uint64_t v) {
    // Changes one 8-byte number in a copy of the good file, lowest byte first, so that each case
    // has a single defect.
    std::string b = good;
    for (int i = 0; i < 8; i++)
      b[at + i] = (char)(v >> (8 * i));
    return b;
  };
  // The offsets are an entry's start plus 1 for the data offset, 9 for the data size and 17 for
  // the parent. The 10 data bytes end the file, so a size of 11 is one too many; the true free run
  // is 4112 - 94 = 4018 bytes, so 5000 leaves the chunk, and 3 is less than the 9 a run needs.
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"chain loops to itself", with(16, 16)},
      {"chunk too large", with(24, 1ull << 32)},
      {"chunk too small", with(24, 8)},
      {"parent is not an entry", with(63 + 17, 40)},
      {"parent is itself", with(63 + 17, 63)},
      {"parents form a loop", with(32 + 17, 63)},
      {"data past the end", with(63 + 9, 11)},
      {"data size wraps", with(63 + 9, ~0ull)},
      {"data inside the chunk", with(63 + 1, 100)},
      {"data before the chunks", with(63 + 1, 8)},
      {"free run too long", with(94 + 1, 5000)},
      {"free run too short", with(94 + 1, 3)},
      {"chunk cut inside an entry", good.substr(0, 70)},
      {"unknown item", with(94, 0x77)},
  };
  for (const Case &c : cases) {
    WriteWholeFile(f, c.bytes);
    RecordStore s = nullptr;
    EXPECT_EQ(RecordStoreOpen(f.c_str(), kKind, 0, &s), kFailed) << c.what;
    EXPECT_EQ(s, nullptr);
  }
  // A chain that loops back after a second chunk.
  WriteWholeFile(f, good);
  {
    Store s(f, RECSTORE_UPDATE);
    ASSERT_EQ(PutData(s, {{1, std::string(5000, 'z')}}, "x"), 0);
  }
  std::string two = ReadWholeFile(f);
  uint64_t second = Le64(two, 16);
  ASSERT_GT(second, 16u);
  // Points the second chunk's next field back to the first chunk at 16. Each chunk is valid by
  // itself, so the open must notice that it has been there before.
  for (int i = 0; i < 8; i++)
    two[second + i] = (char)((uint64_t)16 >> (8 * i));
  WriteWholeFile(f, two);
  RecordStore s = nullptr;
  EXPECT_EQ(RecordStoreOpen(f.c_str(), kKind, 0, &s), kFailed);
}

TEST(RecordStoreDamage, AChunkEndingPastTheFileInsideItsFreeRunIsRead) {
  // Writers that do not extend the file leave the last chunk's free run short.
  ScratchDir dir("recshort");
  std::string f = dir.Path("short.isis");
  {
    Store s(f, RECSTORE_WRITE);
    ASSERT_EQ(SelectPath(s, {{kIMAG, "img1"}}), 1);
    ASSERT_EQ(RecSetSize(s, 0), 0);
  }
  // The free run's marker is at 66 and its length takes the 8 bytes after it, so the file ends at
  // 75 while the chunk claims to reach 4112.
  ASSERT_EQ(truncate(f.c_str(), 66 + 9), 0); // right after the run's length
  {
    Store s(f, RECSTORE_UPDATE);
    ASSERT_NE(s.s, nullptr);
    EXPECT_EQ(ListOwn(s).size(), 1u);
    // Data inside a chunk are refused on opening, so these bytes have to go to 4112 or beyond,
    // although the file ends long before that.
    ASSERT_EQ(PutData(s, {{kIMAG, "img2"}}, "after the chunk"), 0);
  }
  Store s(f, 0);
  EXPECT_EQ(ListOwn(s), ListOracle(f));
  EXPECT_EQ(ListOwn(s).size(), 2u);
}

// ---- Allocation failures -------------------------------------------------------------

void ReleaseArm(void *obj) { XObjectRelease((XObject)obj); }

void Check(KxResult r) {
  if (r < 0)
    CkptRecover(r);
}

// Engine-style walk: no C++ objects, failures raised.
void WalkRaw(RecordStore s, RecBookmark *base, int depth) {
  // One static buffer serves all levels of the recursion, since its contents are not needed after
  // the read. Records larger than its 65536 bytes are walked but not read.
  static char buffer[1 << 16];
  int32_t n = 0;
  Check(RecCount(s, 0, &n, base));
  for (int32_t i = 0; i < n; i++) {
    Check(RecSelectChild(s, 0, i, base));
    uint64_t size;
    if (RecSize(s, &size) == 0 && size <= sizeof buffer)
      Check(RecRead(s, buffer, 0, size));
    RecBookmark *here;
    Check(RecNewBookmark(s, &here));
    Check(RecMark(s, here));
    if (depth < 20)
      WalkRaw(s, here, depth + 1);
  }
}

void OpenAndWalk(void *path) {
  // A nonzero result means that a step further down failed and control came back here; the failure
  // is then handed on to the caller, the allocation sweep.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RecordStore s = nullptr;
  RecordStoreOpen((const char *)path, kKind, 0, &s);
  // Each object is armed for release directly after it is obtained, so a failure in any later step
  // gives it back. Reaching CkptEnd runs the same releases on the normal way out.
  CkptArm1(1, ReleaseArm, s);
  BlkRead r = XObjectQuery(s, &kReadIID);
  CkptArm1(1, ReleaseArm, r);
  WalkRaw(s, nullptr, 0);
  CkptEnd(); // the two releases
}

void WriteSequence(void *path) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RecordStore s = nullptr;
  // Opening with WRITE empties the file, so each attempt of the sweep starts from the same state
  // whatever the one before left behind.
  RecordStoreOpen((const char *)path, kKind, RECSTORE_WRITE, &s);
  CkptArm1(1, ReleaseArm, s);
  char name[32];
  for (int i = 0; i < 12; i++) {
    snprintf(name, sizeof name, "image-%d", i);
    Check(RecSelect(s, kIMAG, name, nullptr));
    Check(RecBase(s, RECBASE_PUSH));
    Check(RecSelect(s, kBLKS, "tile", nullptr));
    Check(RecSetSize(s, 64 + i));
    // For a single digit the 8 bytes are "image-0" with its terminator, for 10 and 11 the whole
    // name without it. The pop after it keeps the stack level, so the next image is again selected
    // at the top level.
    Check(RecWrite(s, name, 0, 8));
    Check(RecBase(s, RECBASE_POP));
  }
  BlkWrite w = XObjectQuery(s, &kWriteIID);
  CkptArm1(1, ReleaseArm, w);
  Check(RecSelect(s, kIMAG, "pending", nullptr));
  BlkWriteU1(w, (const uint8_t *)"pending bytes", 13);
  // This select also stores the pending bytes in the record "pending", which puts that path under
  // the allocation failures too.
  Check(RecSelect(s, kIMAG, "image-3", nullptr));
  Check(RecDelete(s));
  Check(RecSelect(s, kIMAG, "image-4", nullptr));
  Check(RecSetSize(s, 10));
  CkptEnd();
}

TEST(RecordStoreAllocation, OpeningAndWritingFailCleanly) {
  MemoryDir dir("recalloc");
  std::string sample = dir.Path("sample.isis");
  MakeSample(sample);
  // The lower bounds on the returned counts guard against a sweep that ends after hardly any
  // allocation and so proves nothing.
  EXPECT_GT(SweepAllocationFailures(OpenAndWalk, (void *)sample.c_str()), 100);
  std::string w = dir.Path("w.isis");
  EXPECT_GT(SweepAllocationFailures(WriteSequence, (void *)w.c_str()), 20);
  Store s(w, 0);
  EXPECT_EQ(ListOwn(s), ListOracle(w));
}

// ---- Managed stores --------------------------------------------------------------

struct Heard {
  int events = 0;
  uint32_t last = 0;
};

void Listen(void *key, void *, uint32_t event, uint64_t) {
  // The key does two jobs: it names the listener when it is detached and carries the pointer to
  // the counters.
  Heard *h = static_cast<Heard *>(key);
  h->events++;
  h->last = event;
}

TEST(ManagedStore, OneObjectPerPathReusedOrReplacedByMode) {
  ScratchDir dir("recman");
  std::string f = dir.Path("m.isis");
  ManagedStore *m = ManagedStoreLookup(f.c_str(), kKind);
  ASSERT_NE(m, nullptr);
  // The path alone identifies a managed store; asking with another kind gives back the same
  // object.
  EXPECT_EQ(ManagedStoreLookup(f.c_str(), "other"), m);
  ASSERT_NE(ManagedStorePort(m), nullptr);
  ASSERT_NE(ManagedStoreMutex(m), nullptr);
  Heard heard;
  ASSERT_EQ(PortAttach(ManagedStorePort(m), &heard, Listen), 1);

  // Held over all the opens below, because an open may replace the store object that an earlier
  // one returned.
  MTLockLock(ManagedStoreMutex(m));
  RecordStore w = ManagedStoreOpen(m, RECSTORE_WRITE);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(PutData(w, {{kIMAG, "pic"}}, "pixels"), 0);
  RecordStore rd = ManagedStoreOpen(m, 0); // a write object also serves reading
  EXPECT_EQ(rd, w);
  EXPECT_EQ(heard.events, 0);
  ASSERT_EQ(RecSelect(rd, kIMAG, "pic", nullptr), 0);
  ASSERT_EQ(RecBase(rd, RECBASE_PUSH), 0);
  EXPECT_EQ(ManagedStoreOpen(m, RECSTORE_MUSTEXIST), rd);
  EXPECT_EQ(RecBase(rd, RECBASE_POP), kRange); // its base stack was emptied
  // Update asks for a new object: the port hears of it once.
  RecordStore up = ManagedStoreOpen(m, RECSTORE_UPDATE);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(heard.events, 1);
  EXPECT_EQ(heard.last, (uint32_t)MANAGEDSTORE_EVENT_REPLACED);
  EXPECT_EQ(SelectPath(up, {{kIMAG, "pic"}}), 0);
  EXPECT_EQ(GetData(up), "pixels");
  EXPECT_EQ(ManagedStoreOpen(m, RECSTORE_UPDATE), up);
  EXPECT_EQ(heard.events, 1);
  // A failed open leaves the managed store without an object.
  std::string g = dir.Path("missing.isis");
  ManagedStore *missing = ManagedStoreLookup(g.c_str(), kKind);
  EXPECT_EQ(ManagedStoreOpen(missing, RECSTORE_MUSTEXIST), nullptr);
  EXPECT_NE(ManagedStoreOpen(missing, RECSTORE_UPDATE), nullptr);
  MTLockUnlock(ManagedStoreMutex(m));
  // The port keeps the address of the local heard as its key, so it must be detached before the
  // function returns.
  PortDetach(ManagedStorePort(m), &heard);
}

TEST(ManagedStore, ThreadsShareOneStoreUnderItsMutex) {
  ScratchDir dir("recthreads");
  std::string f = dir.Path("t.isis");
  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.push_back(EngineThread([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // Each thread looks the store up itself, racing on the table.
        ManagedStore *m = ManagedStoreLookup(f.c_str(), kKind);
        if (!m) {
          failures++;
          continue;
        }
        MTLockLock(ManagedStoreMutex(m));
        // The handle is fetched anew in each round and used just while the mutex is held, as
        // selection and data of the shared object belong to whoever holds the lock.
        RecordStore s = ManagedStoreOpen(m, RECSTORE_UPDATE);
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!s || RecSelect(s, kIMAG, name.c_str(), nullptr) < 0 ||
            RecSetSize(s, name.size()) < 0 || RecWrite(s, name.data(), 0, name.size()) < 0)
          failures++;
        MTLockUnlock(ManagedStoreMutex(m));
        // Adds a path of its own to the table in each round, outside the store's mutex, so that
        // lookups of the shared path run while the table grows. With 40 rounds, t * 1000 + i gives
        // each thread separate names.
        ManagedStoreLookup(dir.Path(("other" + std::to_string(t * 1000 + i)).c_str()).c_str(), kKind);
      }
    }));
  for (std::thread &th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  ManagedStore *m = ManagedStoreLookup(f.c_str(), kKind);
  MTLockLock(ManagedStoreMutex(m));
  RecordStore s = ManagedStoreOpen(m, 0);
  int32_t n = 0;
  EXPECT_EQ(RecCount(s, kIMAG, &n, nullptr), 0);
  // Names such as "t2-17" are unique, so 4 threads with 40 rounds must leave 160 records; a lost
  // update would show as a smaller count.
  EXPECT_EQ(n, kThreads * kRounds);
  MTLockUnlock(ManagedStoreMutex(m));
}

}  // namespace
