// IFF FORM files: reading files made by sox, writing files that soxi and
// Python's aifc read, property handlers, stop lists and malformed input.
#include <brevik/blk.h>
#include <brevik/ckpt.h>
#include <brevik/iff.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "faultinject.h"
#include "testfiles.h"
#include "pyoracle.h"

namespace {

// Ids are four characters each, so the short SUB is filled up with a space. The first four belong
// to AIFF; TEST, AAAA, BBBB and SUB appear only in the FORMs the tests build in memory.
const uint32_t kAIFF = IFF_ID('A', 'I', 'F', 'F');
const uint32_t kCOMM = IFF_ID('C', 'O', 'M', 'M');
const uint32_t kSSND = IFF_ID('S', 'S', 'N', 'D');
const uint32_t kANNO = IFF_ID('A', 'N', 'N', 'O');
const uint32_t kTEST = IFF_ID('T', 'E', 'S', 'T');
const uint32_t kA = IFF_ID('A', 'A', 'A', 'A');
const uint32_t kB = IFF_ID('B', 'B', 'B', 'B');
const uint32_t kSUB = IFF_ID('S', 'U', 'B', ' ');

// The stream layer is started and shut down around each test. TearDown runs after the test body,
// so a body destroys its readers, writers and streams itself, before the shutdown. The scratch
// directory is a member and thus lasts until the fixture goes.
class IffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCkptBlock();
    ASSERT_EQ(StreamStartup(), 1);
  }
  void TearDown() override { StreamShutdown(); }
  std::string Path(const char *name) const { return dir_.Path(name); }
  static std::string Command(const std::string &cmd) { return RunCommand(cmd); }
  ScratchDir dir_{"iff"};
};

// The 80-bit IEEE extended value of an AIFF sample rate (whole numbers).
void EncodeRate(uint32_t rate, uint8_t out[10]) {
  // Looks for the highest set bit, counting down from 31. The rate must not be 0, because only a
  // set bit ends the loop. For 44100 (0xAC44) e ends at 15.
  int e = 31;
  while (!(rate & (1u << e))) e--;
  // The format's exponent bias is 16383, so 44100 gives 16398, or 0x400E. The sign bit above it
  // stays 0.
  uint16_t exponent = (uint16_t)(16383 + e);
  // This format stores its leading 1 explicitly, so the top set bit is moved to bit 63: 44100 <<
  // 48 is 0xAC44000000000000.
  uint64_t mantissa = (uint64_t)rate << (63 - e);
  out[0] = (uint8_t)(exponent >> 8);
  out[1] = (uint8_t)exponent;
  // Most significant byte first, as in every number of an AIFF file.
  for (int i = 0; i < 8; i++) out[2 + i] = (uint8_t)(mantissa >> (56 - 8 * i));
}

// The inverse of EncodeRate, used on the bytes sox wrote. The mask drops the sign bit.
double DecodeRate(const uint8_t in[10]) {
  int exponent = ((in[0] & 0x7F) << 8) | in[1];
  uint64_t mantissa = 0;
  for (int i = 0; i < 8; i++) mantissa = (mantissa << 8) | in[2 + i];
  // The mantissa is an integer with its top bit at 63, hence the extra 63. For 8000 the stored
  // exponent is 16395 and the mantissa 8000 << 51; scaling by 2^-51 gives exactly 8000, so the
  // test can compare with ==.
  return ldexp((double)mantissa, exponent - 16383 - 63);
}

// Reads an AIFF file made by sox: COMM then SSND, with the sizes sox wrote.
TEST_F(IffTest, ParsesAnAiffMadeBySox) {
  std::string path = Path("sox.aiff");
  Command("sox -n -r 8000 -c 1 -b 16 '" + path + "' synth 0.1 sine 440");
  // -B asks sox for big-endian samples, the byte order of the SSND chunk, so the two can be
  // compared byte by byte. 0.1 seconds at 8000 Hz are 800 frames of 2 bytes, 1600 in all.
  std::string raw = Command("sox '" + path + "' -t raw -e signed -b 16 -B -");
  ASSERT_EQ(raw.size(), 1600u);

  StrmRead *s = FileStrmReadOpen(path.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  IFFR *iff = IFFRCreate(s);
  ASSERT_NE(iff, nullptr);
  IFFRFormType(iff, kAIFF);
  BlkRead r = IFFToBlockRead(iff);
  // A stop list ends with 0. The parse returns the id of the next chunk on the list, leaving the
  // block reader at its data, or 0 when no such chunk is left.
  const uint32_t stops[] = {kCOMM, kSSND, 0};

  ASSERT_EQ(IFFRParse(iff, stops), kCOMM);
  // 2 bytes of channels, 4 of frame count, 2 of sample size and 10 of rate. The reads below must
  // keep this order, as they go through the stream once.
  EXPECT_EQ(IFFRChunkLength(iff), 18u);
  int16_t channels = 0, bits = 0;
  uint32_t frames = 0;
  uint8_t rate[10];
  EXPECT_EQ(BlkReadI2(r, &channels, 1), 1);
  EXPECT_EQ(BlkReadU4(r, &frames, 1), 1);
  EXPECT_EQ(BlkReadI2(r, &bits, 1), 1);
  EXPECT_EQ(BlkReadU1(r, rate, 10), 10);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(frames, 800u);
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(DecodeRate(rate), 8000.0);

  ASSERT_EQ(IFFRParse(iff, stops), kSSND);
  // The samples follow two four-byte fields, the offset and the block size, which is why head is
  // read first.
  EXPECT_EQ(IFFRChunkLength(iff), 8u + 1600u);
  uint32_t head[2];
  EXPECT_EQ(BlkReadU4(r, head, 2), 2);
  EXPECT_EQ(head[0], 0u);
  std::vector<uint8_t> samples(1600);
  EXPECT_EQ(BlkReadU1(r, samples.data(), 1600), 1600);
  EXPECT_EQ(memcmp(samples.data(), raw.data(), 1600), 0);

  // Asked twice: once the FORM has ended, a further parse must keep answering 0.
  EXPECT_EQ(IFFRParse(iff, stops), 0u);
  EXPECT_EQ(IFFRParse(iff, stops), 0u);
  // The reader works on the stream, so it goes first.
  IFFRDestroy(iff);
  StrmReadDestroy(s);
}

// sox writes the FORM size without the pad byte of an odd last chunk, so
// the sound chunk of an odd-sized sample run ends in the FORM's pad.
TEST_F(IffTest, ParsesASoxAiffWhoseLastChunkEndsInTheFormPad) {
  std::string path = Path("odd.aiff");
  Command("sox -n -r 8000 -c 1 -b 8 '" + path + "' synth 3s sine 300");
  // The count is asked of sox and checked to be odd below, since with an even one there would be
  // no pad to test.
  uint32_t samples = (uint32_t)std::stoul(Command("sox --i -s '" + path + "'"));
  std::string raw = Command("sox '" + path + "' -t raw -e signed -b 8 -");
  ASSERT_EQ(raw.size(), samples);
  ASSERT_EQ(samples % 2, 1u) << "the case needs an odd sample run";

  StrmRead *s = FileStrmReadOpen(path.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  IFFR *iff = IFFRCreate(s);
  ASSERT_NE(iff, nullptr);
  IFFRFormType(iff, kAIFF);
  // The body is passed as a lambda without captures and gets no user pointer, so whatever it
  // shares with the test is static.
  static IFFR *sIff;
  static uint32_t sFound, sLength;
  static uint8_t sData[64];
  sIff = iff;
  sFound = sLength = 0;
  // Checked before the body runs, because the body reads this many bytes into the fixed buffer.
  ASSERT_LE(samples, sizeof sData);
  static uint32_t sSamples;
  sSamples = samples;
  // A result of 0 means that nothing was raised in the body, the last parse included.
  ASSERT_EQ(RunInCkptFrame(
                [](void *) {
                  const uint32_t stops[] = {kSSND, 0};
                  sFound = IFFRParse(sIff, stops);
                  sLength = IFFRChunkLength(sIff);
                  uint32_t head[2];
                  BlkReadU4(IFFToBlockRead(sIff), head, 2);
                  BlkReadU1(IFFToBlockRead(sIff), sData, (int32_t)sSamples);
                  // Steps over the pad at the very end of the FORM. Its answer is not kept; what
                  // counts is that it does not raise.
                  IFFRParse(sIff, stops);
                },
                nullptr),
            0);
  EXPECT_EQ(sFound, kSSND);
  // Rounded up to even: with 3 samples 8 + 3 = 11 becomes 12, so the length counts the pad byte
  // too.
  EXPECT_EQ(sLength, (8 + samples + 1) & ~1u) << "offset, block size and samples, padded";
  EXPECT_EQ(memcmp(sData, raw.data(), samples), 0);
  IFFRDestroy(iff);
  StrmReadDestroy(s);
}

// Writes a stereo AIFF with an odd-sized annotation chunk through the IFF
// writer; soxi and Python's aifc report it as written.
TEST_F(IffTest, WritesAnAiffThatSoxiAndAifcRead) {
  const uint32_t frames = 2205;
  std::vector<int16_t> samples(2 * frames);
  // Even indexes are the first channel and odd ones the second. The added 77 sets the channels
  // apart, so swapped ones would be noticed, and the peak near 10077 stays within 16 bits.
  for (uint32_t i = 0; i < samples.size(); i++)
    samples[i] = (int16_t)(10000.0 * sin(0.01 * i) + (i & 1) * 77);
  std::string path = Path("out.aiff");
  StrmWrite *s = FileStrmWriteOpen(path.c_str());
  ASSERT_NE(s, nullptr);
  IFFW *iff = IFFWCreate(s);
  ASSERT_NE(iff, nullptr);
  BlkWrite w = IFFToBlockWrite(iff);
  static struct {
    IFFW *iff;
    BlkWrite w;
    const int16_t *samples;
    uint32_t frames;
  } ctx;
  ctx = {iff, w, samples.data(), frames};
  ASSERT_EQ(RunInCkptFrame(
                [](void *) {
                  // Chunks nest: a close ends the innermost open one. COMM, ANNO and SSND are each
                  // closed before the next is opened, and the last of the two closes at the end
                  // belongs to the FORM. Only the FORM is given a type.
                  IFFWChunkOpen(ctx.iff, IFF_ID_FORM, kAIFF);
                  IFFWChunkOpen(ctx.iff, kCOMM, 0);
                  const int16_t channels = 2, bits = 16;
                  uint8_t rate[10];
                  EncodeRate(44100, rate);
                  BlkWriteI2(ctx.w, &channels, 1);
                  BlkWriteU4(ctx.w, &ctx.frames, 1);
                  BlkWriteI2(ctx.w, &bits, 1);
                  BlkWriteU1(ctx.w, rate, 10);
                  IFFWChunkClose(ctx.iff);
                  IFFWChunkOpen(ctx.iff, kANNO, 0);
                  // Three bytes need a pad. Without it SSND would begin at an odd offset and other
                  // readers would lose their place.
                  BlkWriteU1(ctx.w, reinterpret_cast<const uint8_t *>("odd"), 3);
                  IFFWChunkClose(ctx.iff);
                  IFFWChunkOpen(ctx.iff, kSSND, 0);
                  const uint32_t head[2] = {0, 0};
                  BlkWriteU4(ctx.w, head, 2);
                  // The count is in samples, not bytes: 2 * 2205 = 4410 values.
                  BlkWriteI2(ctx.w, ctx.samples, (int32_t)(2 * ctx.frames));
                  IFFWChunkClose(ctx.iff);
                  IFFWChunkClose(ctx.iff);
                },
                nullptr),
            0);
  // Writer and stream are both gone before soxi and Python open the file.
  IFFWDestroy(iff);
  StrmWriteDestroy(s);

  std::string report;
  // The order of the flags sets the order of the expected lines: type, channels, rate, bits,
  // samples per channel.
  for (const char *flag : {"-t", "-c", "-r", "-b", "-s"})
    report += Command(std::string("soxi ") + flag + " '" + path + "'");
  EXPECT_EQ(report, "aiff\n2\n44100\n16\n2205\n");
  // The script gets the path on its standard input and prints only numbers: four header values,
  // then the interleaved samples. Warnings are silenced before aifc is imported, because the
  // import itself can warn. The '>' unpacks big-endian samples.
  const char *script =
      "import warnings\n"
      "warnings.simplefilter('ignore')\n"
      "import aifc, sys, struct\n"
      "f = aifc.open(sys.stdin.read().strip(), 'rb')\n"
      "n = f.getnframes()\n"
      "data = struct.unpack('>%dh' % (2 * n), f.readframes(n))\n"
      "print(f.getnchannels(), f.getsampwidth(), f.getframerate(), n, *data)\n";
  std::vector<double> got = RunPythonOracle(script, path);
  ASSERT_EQ(got.size(), 4 + samples.size());
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(got[1], 2);
  EXPECT_EQ(got[2], 44100);
  EXPECT_EQ(got[3], frames);
  for (size_t i = 0; i < samples.size(); i++) ASSERT_EQ(got[4 + i], samples[i]) << i;
}

// A memory FORM of the test type with the chunks A(1 byte) B(5 bytes) A(2 bytes).
struct MemForm {
  // Owns the memory block and frees it at the end of its scope. Tests declare it ahead of the
  // streams that read it, so it outlasts them.
  void *block = nullptr;
  uint64_t size = 0;
  ~MemForm() { MemStrmFreeBlock(block); }
};

// Fills an out parameter because ASSERT needs a function returning void. A failed ASSERT leaves
// only this function, not the calling test.
void BuildForm(MemForm *out, uint32_t formType) {
  StrmWrite *s = MemStrmWriteCreate(0);
  IFFW *iff = IFFWCreate(s);
  ASSERT_TRUE(s && iff);
  static IFFW *sIff;
  static uint32_t sType;
  sIff = iff;
  sType = formType;
  ASSERT_EQ(RunInCkptFrame(
                [](void *) {
                  BlkWrite w = IFFToBlockWrite(sIff);
                  IFFWChunkOpen(sIff, IFF_ID_FORM, sType);
                  const uint8_t first = 1, bytes[5] = {2, 3, 4, 5, 6}, second[2] = {7, 8};
                  IFFWChunkOpen(sIff, kA, 0);
                  BlkWriteU1(w, &first, 1);
                  IFFWChunkClose(sIff);
                  IFFWChunkOpen(sIff, kB, 0);
                  BlkWriteU1(w, bytes, 5);
                  IFFWChunkClose(sIff);
                  IFFWChunkOpen(sIff, kA, 0);
                  BlkWriteU1(w, second, 2);
                  IFFWChunkClose(sIff);
                  IFFWChunkClose(sIff);
                },
                nullptr),
            0);
  IFFWDestroy(iff);
  // The size is noted while the stream still has the block. The purge then hands the block to the
  // caller, so destroying the stream does not end its life.
  out->size = s->size;
  out->block = MemStrmWritePurge(s, nullptr);
  StrmWriteDestroy(s);
}

TEST_F(IffTest, StopListSkipsOtherChunks) {
  MemForm form;
  BuildForm(&form, kTEST);
  // 12 bytes of FORM header and chunks of 10, 14 and 10 make 46. The chunks of 1 and 5 bytes each
  // carry a pad.
  ASSERT_EQ(form.size, 12u + (8 + 2) + (8 + 6) + (8 + 2));
  StrmRead *s = MemStrmReadCreate(form.block, form.size, 0);
  IFFR *iff = IFFRCreate(s);
  ASSERT_NE(iff, nullptr);
  IFFRFormType(iff, kTEST);
  const uint32_t stops[] = {kB, 0};
  ASSERT_EQ(IFFRParse(iff, stops), kB);
  EXPECT_EQ(IFFRChunkLength(iff), 6u) << "5 data bytes and the pad";
  uint8_t first = 0;
  EXPECT_EQ(BlkReadU1(IFFToBlockRead(iff), &first, 1), 1);
  EXPECT_EQ(first, 2);
  // Only one B exists, so this parse passes over the rest of it and the second A to the end. After
  // that the length is 0 and a null stop list is accepted.
  EXPECT_EQ(IFFRParse(iff, stops), 0u);
  EXPECT_EQ(IFFRChunkLength(iff), 0u);
  EXPECT_EQ(IFFRParse(iff, nullptr), 0u);
  IFFRDestroy(iff);
  StrmReadDestroy(s);
}

// Property values: what the handler keeps, and what it is given to free.
struct PropLog {
  std::vector<int> freed;
  int reads = 0;
};
// Keeps the chunk's first byte itself as the pointer value, so there is nothing to allocate. The
// bytes used are not 0, which keeps a value distinct from the null of a missing property. The rest
// of the chunk is left unread, and the parser must still find the next one.
void *ReadProp(IFFR *iff, void *user, uint32_t id) {
  PropLog *log = static_cast<PropLog *>(user);
  log->reads++;
  uint8_t first = 0;
  EXPECT_EQ(BlkReadU1(IFFToBlockRead(iff), &first, 1), 1);
  return reinterpret_cast<void *>((intptr_t)first);
}
// Takes the value first and the user pointer second, and logs the value so that tests can check
// what was freed and in which order.
void FreeProp(void *value, void *user) {
  static_cast<PropLog *>(user)->freed.push_back((int)(intptr_t)value);
}

TEST_F(IffTest, PropertyHandlersKeepTheLatestValue) {
  MemForm form;
  BuildForm(&form, kTEST);
  PropLog log;
  {
    StrmRead *s = MemStrmReadCreate(form.block, form.size, 0);
    IFFR *iff = IFFRCreate(s);
    ASSERT_NE(iff, nullptr);
    IFFRFormType(iff, kTEST);
    IFFRSetProp(iff, kA, ReadProp, FreeProp, &log);
    EXPECT_EQ(IFFRGetProp(iff, kA), nullptr);
    // A is on the stop list and also has a handler; the handler wins.
    const uint32_t stops[] = {kA, 0};
    EXPECT_EQ(IFFRParse(iff, stops), 0u) << "handled chunks are never returned";
    EXPECT_EQ(log.reads, 2);
    // The value is the chunk's first byte: 1, then 7.
    EXPECT_EQ((intptr_t)IFFRGetProp(iff, kA), 7);
    // Reading the second A replaced the value 1, which was freed at that point; 7 is still held.
    EXPECT_EQ(log.freed, std::vector<int>{1});
    EXPECT_EQ(IFFRGetProp(iff, kB), nullptr);
    IFFRDestroy(iff);
    EXPECT_EQ(log.freed, (std::vector<int>{1, 7})) << "destroy frees the last value";
    StrmReadDestroy(s);
  }
  // A FORM of another type: no chunk is read, now or later.
  log = PropLog();
  StrmRead *s = MemStrmReadCreate(form.block, form.size, 0);
  IFFR *iff = IFFRCreate(s);
  // The stream is a FORM of type TEST but the reader asks for AIFF. B is present in it, so the
  // zeros below come from the type and not from a missing chunk.
  IFFRFormType(iff, kAIFF);
  IFFRSetProp(iff, kA, ReadProp, FreeProp, &log);
  const uint32_t stops[] = {kB, 0};
  EXPECT_EQ(IFFRParse(iff, stops), 0u);
  EXPECT_EQ(IFFRParse(iff, stops), 0u);
  EXPECT_EQ(log.reads, 0);
  IFFRDestroy(iff);
  StrmReadDestroy(s);
}

TEST_F(IffTest, SubChunksGetTwoByteSizes) {
  StrmWrite *s = MemStrmWriteCreate(0);
  static IFFW *sIff;
  sIff = IFFWCreate(s);
  ASSERT_NE(sIff, nullptr);
  ASSERT_EQ(RunInCkptFrame(
                [](void *) {
                  IFFWChunkOpen(sIff, IFF_ID_FORM, kTEST);
                  IFFWChunkOpen(sIff, kA, 0);
                  // Opened while A is still open, which makes it a sub-chunk.
                  IFFWChunkOpen(sIff, kSUB, 0);
                  const uint8_t v = 9;
                  BlkWriteU1(IFFToBlockWrite(sIff), &v, 1);
                  IFFWChunkClose(sIff);
                  IFFWChunkClose(sIff);
                  IFFWChunkClose(sIff);
                },
                nullptr),
            0);
  IFFWDestroy(sIff);
  // The sub-chunk's own size is 1 and leaves out its pad, but the enclosing chunk counts it: 4 id
  // + 2 size + 1 data + 1 pad = 8. The FORM counts its type and the whole chunk: 4 + 8 + 8 = 20.
  const uint8_t expect[] = {'F', 'O', 'R', 'M', 0, 0, 0, 20, 'T', 'E', 'S', 'T',  // FORM
                            'A', 'A', 'A', 'A', 0, 0, 0, 8,                       // chunk
                            'S', 'U', 'B', ' ', 0, 1, 9, 0};                      // sub-chunk
  // Compared first, so that memcmp stays inside the written data.
  ASSERT_EQ(s->size, sizeof expect);
  EXPECT_EQ(memcmp(s->data, expect, sizeof expect), 0);
  StrmWriteDestroy(s);
}

// Bytes that are not IFF give 0 quietly; a FORM cut short raises 0x84000001.
TEST_F(IffTest, ForeignAndTruncatedStreams) {
  // The RIFF sample is given its length of 16 because it contains zero bytes, which would
  // otherwise end the string early.
  struct Case {
    std::string bytes;
    KxResult code;
  } cases[] = {
      {"plain text, not an IFF file at all", 0},
      {std::string("RIFF\x24\x08\x00\x00WAVEfmt ", 16), 0},
      {"", 0},
  };
  MemForm form;
  BuildForm(&form, kTEST);
  std::string whole(static_cast<char *>(form.block), form.size);
  for (const Case &k : cases) {
    StrmRead *s = MemStrmReadCreate(k.bytes.data(), k.bytes.size(), 0);
    static IFFR *sIff;
    sIff = IFFRCreate(s);
    IFFRFormType(sIff, kTEST);
    static uint32_t sFound;
    // A value no parse here returns, so the 0 checked later must have come from the call.
    sFound = 99;
    EXPECT_EQ(RunInCkptFrame(
                  [](void *) {
                    const uint32_t stops[] = {kB, 0};
                    sFound = IFFRParse(sIff, stops);
                  },
                  nullptr),
              k.code);
    EXPECT_EQ(sFound, 0u);
    IFFRDestroy(sIff);
    StrmReadDestroy(s);
  }
  // Cut inside the second chunk's data.
  std::string cut = whole.substr(0, 12 + 10 + 8 + 2);
  // The 32 bytes are the FORM header, the first A, B's header and 2 of B's 5 data bytes.
  StrmRead *s = MemStrmReadCreate(cut.data(), cut.size(), 0);
  static IFFR *sIff;
  sIff = IFFRCreate(s);
  IFFRFormType(sIff, kTEST);
  EXPECT_EQ(RunInCkptFrame(
                [](void *) {
                  const uint32_t stops[] = {kB, 0};
                  uint32_t id = IFFRParse(sIff, stops);
                  uint8_t bytes[5];
                  // Reads only if B was found. The test thus accepts the error from the parse as
                  // well as from this read.
                  BlkReadU1(IFFToBlockRead(sIff), bytes, id == kB ? 5 : 0);
                },
                nullptr),
            (KxResult)0x84000001u);
  EXPECT_EQ(IFFRParse(sIff, nullptr), 0u) << "no frame: the failure gives 0";
  IFFRDestroy(sIff);
  StrmReadDestroy(s);
}

TEST_F(IffTest, AllocationFailuresReleaseEverything) {
  static MemForm *sForm;
  MemForm form;
  // Built before the sweep, so only the reading side meets failing allocations.
  BuildForm(&form, kTEST);
  sForm = &form;
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  StrmRead *s = MemStrmReadCreate(sForm->block, sForm->size, 0);
                  // The body has no destroy calls of its own; the armed ones do the releasing.
                  // Each is armed right after its object is made, so a failure in the next step
                  // still frees it.
                  CkptArm1(1, [](void *p) { StrmReadDestroy(static_cast<StrmRead *>(p)); }, s);
                  IFFR *iff = IFFRCreate(s);
                  if (!iff)  // the block reader could not be made: null, nothing raised
                    CkptRecover(KXe_OUTOFMEMORY);
                  CkptArm1(1, [](void *p) { IFFRDestroy(static_cast<IFFR *>(p)); }, iff);
                  IFFRFormType(iff, kTEST);
                  IFFRSetProp(iff, kA, nullptr, nullptr, nullptr);
                  IFFRSetProp(iff, kSUB, nullptr, nullptr, nullptr);
                  const uint32_t stops[] = {kB, kANNO, kCOMM, kSSND, 0};
                  // Stops at B, so the reader is destroyed with a chunk half done.
                  IFFRParse(iff, stops);
                },
                nullptr),
            0);
}

}  // namespace
