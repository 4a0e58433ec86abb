/*
** Shared parts of the fuzzing harnesses: the read plan of block streams,
** the block walker, start-up and scratch files.
*/
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/gstring.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>

#include "fuzz.h"

// Turns one fuzz input into a bounded walk over a block stream, and holds the helpers the
// harnesses share. FuzzReadBlocks splits the input into a plan and a stream, opens a frame, arms a
// release for what it makes and lets FuzzWalkBlocks carry out the plan on the reader. FuzzBlock
// and the helpers built on it arm their release too, so they expect the caller to have a frame
// open. A broken expectation ends the process through FuzzFail, while an error raised by the
// library lands in the frame's first branch and counts as refused input.
#define ID4(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

const BlkDef kFuzzDefs[] = {
    {ID4('F', 'O', 'R', 'M'), "form"},   {ID4('S', 'C', 'E', 'N'), "scene"},
    {ID4('I', 'T', 'E', 'M'), "item"},   {ID4('N', 'A', 'M', 'E'), "name"},
    {ID4('S', 'I', 'Z', 'E'), "size"},   {ID4('V', 'E', 'R', 'S'), "version"},
    {ID4('P', 'N', 'T', 'S'), "points"}, {ID4('T', 'E', 'X', 'T'), "text"},
    {ID4('M', 'A', 'S', 'K'), "mask"},   {ID4('V', 'M', 'A', 'P'), "vmap"},
    {ID4('C', 'H', 'A', 'N'), "channel"}, {ID4('E', 'N', 'V', 'L'), "envelope"},
    {0, NULL},
};

// The first byte is the plan's length, cut to what is left: bytes 2 a b c d give the plan a b and
// the stream c d, while a first byte of 9 there takes all four and leaves an empty stream.
void FuzzSplitPlan(const uint8_t *data, size_t size, FuzzPlan *plan) {
  size_t n = size > 0 ? data[0] : 0;
  // Subtracting (size > 0) instead of 1 keeps the unsigned result at 0 for empty input.
  if (n > size - (size > 0))
    n = size - (size > 0);
  plan->ops = size > 0 ? data + 1 : data;
  plan->count = n;
  plan->stream = plan->ops + n;
  plan->streamSize = size - (size > 0) - n;
}

/* ---- The walker ----------------------------------------------------------- */

/* Step kinds: the low four bits of a plan byte; the high four are its argument. */
enum {
  // The sixteen kinds use up all values of the low four bits, so no plan byte is invalid and the
  // switch needs no default. Byte 0x35 is STEP_U1 with argument 3: up to three bytes.
  STEP_FIND,     /* enter the next listed sub-block: arg bit 0 next only, bit 1 attributes */
  STEP_LEAVE,    /* leave the innermost block */
  STEP_I1,       /* the eight value kinds, in the order of their slots */
  STEP_I2,
  STEP_I4,
  STEP_U1,
  STEP_U2,
  STEP_U4,
  STEP_FP,
  STEP_FP8,
  STEP_STRING,   /* into a buffer: arg bits 0-2 the flags, bit 3 a two-byte buffer */
  STEP_STRINGDS, /* a string of any length */
  STEP_IDCODE,
  STEP_VX,
  STEP_ENCODING, /* arg bit 3: target, else source; bits 0-2 the encoding */
  STEP_SIZEMODE, /* arg & 3 */
};

/* The plan of an empty plan: enter, a string, the bytes, again. */
static const uint8_t kDefaultPlan[] = {STEP_FIND, STEP_STRINGDS, STEP_U1};

/* Steps one input may take: enough for every seed, bounded for speed. */
#define WALK_BUDGET 4096

/* Value count of a step argument: 0 up to 64, 1-7 up to that many, 8-15 exactly arg - 7. */
static int32_t CountOf(int arg) {
  if (arg == 0)
    return -64;
  // The sign carries the mode: 3 becomes -3, at most three values, and 10 becomes 3, exactly
  // three.
  return arg < 8 ? -arg : arg - 7;
}

static void Raise(KxResult rc) {
  if (rc < 0)
    CkptRecover(rc);
}

/* One DString for the whole walk, released by the caller's frame. */
static DString gText;

void FuzzWalkBlocks(BlkRead r, const FuzzPlan *plan) {
  const uint8_t *ops = plan->count ? plan->ops : kDefaultPlan;
  size_t count = plan->count ? plan->count : sizeof kDefaultPlan;
  // Each array holds 64 elements, the largest count CountOf can ask for; the two must change
  // together.
  union {
    int8_t i1[64];
    int16_t i2[64];
    int32_t i4[64];
    uint8_t u1[64];
    uint16_t u2[64];
    uint32_t u4[64];
    float fp[64];
    double fp8[64];
    char text[256];
  } buffer;
  for (int step = 0; step < WALK_BUDGET; step++) {
    // A short plan repeats until the budget is spent, the stream ends or an error is raised: with
    // three bytes, step 5 uses the third again.
    uint8_t op = ops[(size_t)step % count];
    int arg = op >> 4;
    int32_t n = CountOf(arg), got = 0;
    switch (op & 15) {
    case STEP_FIND: {
      // BlkFindBlock returns 0 both when it finds nothing and when it enters a block whose
      // identifier is 0; only the change in depth tells them apart.
      int32_t before = BlkReadDepth(r);
      int32_t flags = (arg & 1 ? BLKFIND_NEXTONLY : 0) | (arg & 2 ? BLKFIND_ATTRS : 0);
      uint32_t id = BlkFindBlock(r, kFuzzDefs, flags);
      if (id != 0)
        break;
      if (BlkReadDepth(r) > before)
        BlkReadEnd(r); /* a block with identifier 0 was entered */
      if (flags & BLKFIND_NEXTONLY)
        break;         /* only the next block was looked at */
      if (BlkReadDepth(r) < 0)
        return;        /* the stream ended */
      // Without this leave, later searches would stay in the exhausted block instead of going on
      // in its parent.
      BlkReadEnd(r);   /* the innermost block holds no more listed blocks */
      break;
    }
    case STEP_LEAVE:
      BlkReadEnd(r);
      break;
    case STEP_I1: got = BlkReadI1(r, buffer.i1, n); break;
    case STEP_I2: got = BlkReadI2(r, buffer.i2, n); break;
    case STEP_I4: got = BlkReadI4(r, buffer.i4, n); break;
    case STEP_U1: got = BlkReadU1(r, buffer.u1, n); break;
    case STEP_U2: got = BlkReadU2(r, buffer.u2, n); break;
    case STEP_U4: got = BlkReadU4(r, buffer.u4, n); break;
    case STEP_FP: got = BlkReadFP(r, buffer.fp, n); break;
    case STEP_FP8: got = BlkReadFP8(r, buffer.fp8, n); break;
    case STEP_STRING: {
      int32_t capacity = arg & 8 ? 2 : (int32_t)sizeof buffer.text;
      int32_t length = BlkReadString(r, buffer.text, capacity, arg & 7);
      if (length < 0 || length > capacity)
        FuzzFail("a string read longer than its buffer");
      break;
    }
    case STEP_STRINGDS:
      BlkReadStringDSx(r, &gText);
      // A text may contain zero bytes, so strlen may come out shorter than the stored length, but
      // not longer.
      if ((int32_t)strlen(DStringString(&gText)) > DStringLength(&gText))
        FuzzFail("a string longer than its length");
      break;
    case STEP_IDCODE:
      BlkReadIDCode(r, kFuzzDefs);
      break;
    case STEP_VX:
      // Called through its slot, this read returns a result code and hands the count back in got,
      // so a negative code has to be raised here.
      Raise(XCOM_METHOD(r, BLKREAD_SLOT_VX, BlkReadValuesFunc)(r, buffer.u4, n, &got));
      break;
    case STEP_ENCODING:
      XCOM_METHOD(r, arg & 8 ? BLKREAD_SLOT_ENCTO : BLKREAD_SLOT_ENCFROM, BlkReadSetFunc)(r, arg & 7);
      break;
    case STEP_SIZEMODE:
      XCOM_METHOD(r, BLKREAD_SLOT_SIZEMODE, BlkReadSetFunc)(r, arg & 3);
      break;
    }
    // Steps that read no values leave got at 0 and pass.
    if (got < 0 || got > 64)
      FuzzFail("a value read reported more values than asked for");
  }
}

/* Clean-ups armed by FuzzReadBlocks, each in the exact shape of its kind. */
static void ReleaseReader(void *r) { BlkReadDestroy((BlkRead)r); }
static void ReleaseStream(void *s) { StrmReadDestroy((StrmRead *)s); }
static void ReleaseText(void *ds) { DStringFree((DString *)ds); }

void FuzzReadBlocks(const uint8_t *data, size_t size, int32_t form) {
  FuzzPlan plan;
  FuzzSplitPlan(data, size, &plan);
  // Malformed streams are expected to raise errors; the code is dropped and the input ends
  // normally.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  DStringInit(&gText);
  // Each release is armed as soon as its object exists, so an error in any later step still finds
  // it armed.
  CkptArm1(1, ReleaseText, &gText);
  StrmRead *s = MemStrmReadCreate(plan.stream, plan.streamSize, 0);
  if (!s)
    FuzzFail("no memory stream");
  CkptArm1(1, ReleaseStream, s);
  BlkRead r = BlkReadCreate(s, form);
  if (!r)
    FuzzFail("no block reader");
  CkptArm1(1, ReleaseReader, r);
  FuzzWalkBlocks(r, &plan);
  CkptEnd();
}

/* ---- Blocks, start-up and files -------------------------------------------- */

static void ReleaseBlock(void *block) { free(block); }

// The block belongs to the frame, so callers must not free it. Size 0 becomes 1 because malloc(0)
// may return NULL without being out of memory.
void *FuzzBlock(size_t size) {
  void *block = malloc(size ? size : 1);
  if (!block)
    FuzzFail("out of memory");
  CkptArm1(1, ReleaseBlock, block);
  return block;
}

char *FuzzText(const uint8_t *data, size_t size) {
  char *text = static_cast<char *>(FuzzBlock(size + 1));
  if (size)
    memcpy(text, data, size);
  text[size] = 0;
  return text;
}

// The bytes a 0 b give three words: the module path, a and b. Empty input gives the path and one
// empty word. The words point into one copy of the input, and *n, not a closing NULL, marks the
// end.
const char **FuzzWords(const uint8_t *data, size_t size, int *n) {
  char *text = FuzzText(data, size);
  size_t count = 1;
  for (size_t i = 0; i < size; i++)
    count += text[i] == 0;
  const char **words = static_cast<const char **>(FuzzBlock((count + 1) * sizeof *words));
  *n = 0;
  words[(*n)++] = "/opt/kaleidora/bin/Kaleidora";
  // p may equal text + size, the closing zero, so input that ends in a zero byte yields a last
  // empty word.
  for (const char *p = text; p <= text + size && *n < (int)count + 1; p += strlen(p) + 1)
    words[(*n)++] = p;
  return words;
}

void FuzzStartup(void) {
  static int started;
  // Later calls return at once, so a harness may call this from its initializer and again for each
  // input.
  if (started)
    return;
  started = 1;
  CkptInitialize();
  DBenable(DB_QUIET);
  if (!StreamStartup())
    FuzzFail("the stream unit did not start");
}

static char gScratch[256];

static void RemoveScratch(void) {
  char command[300];
  snprintf(command, sizeof command, "rm -rf '%s'", gScratch);
  if (system(command) != 0)
    fprintf(stderr, "fuzz: could not remove %s\n", gScratch);
}

const char *FuzzScratchFolder(void) {
  if (!gScratch[0]) {
    const char *tmp = getenv("TMPDIR");
    // A relative or empty TMPDIR is passed over for /tmp. mkdtemp then replaces the X's in place,
    // so gScratch holds the real name.
    snprintf(gScratch, sizeof gScratch, "%s/orvan-fuzz-XXXXXX", tmp && *tmp == '/' ? tmp : "/tmp");
    if (!mkdtemp(gScratch))
      FuzzFail("no scratch folder");
    // Exit handlers do not run after abort, so a failing input leaves its scratch folder behind.
    atexit(RemoveScratch);
  }
  return gScratch;
}

const char *FuzzPrivateHome(void) {
  // The folder is made before TMPDIR is redirected into it; later calls get the same one.
  const char *root = FuzzScratchFolder();
  char folder[400];
  setenv("HOME", root, 1);
  setenv("TMPDIR", root, 1);
  snprintf(folder, sizeof folder, "%s/config", root);
  setenv("XDG_CONFIG_HOME", folder, 1);
  snprintf(folder, sizeof folder, "%s/data", root);
  setenv("XDG_DATA_HOME", folder, 1);
  GStringPair("appVendor", "FuzzVendor");
  GStringPair("appName", "FuzzApp");
  return root;
}

// Cuts the line in place, so the text must be writable. At the end it returns empty strings, not
// NULL, so callers must test **text to stop.
const char *FuzzNextLine(char **text) {
  char *line = *text;
  char *end = strchr(line, '\n');
  if (end) {
    *end = 0;
    *text = end + 1;
  } else {
    *text = line + strlen(line);
  }
  return line;
}

void FuzzWriteFile(const char *path, const uint8_t *data, size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    FuzzFail("cannot write a scratch file");
  while (size > 0) {
    // write may take only part of the bytes or be interrupted by a signal, so the loop goes on
    // from where it stopped.
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      FuzzFail("cannot write a scratch file");
    data += n;
    size -= (size_t)n;
  }
  close(fd);
}

void FuzzFail(const char *what) {
  fprintf(stderr, "fuzz: %s\n", what);
  abort();
}

void FuzzReleaseObject(void *object) { XObjectRelease(static_cast<XObject>(object)); }

uint8_t *FuzzImagePixels(Image image, int32_t w, int32_t h) {
  // Widening w first keeps the product out of 32-bit arithmetic: 30000 by 30000 pixels need 3.6
  // billion bytes.
  uint8_t *out = (uint8_t *)FuzzBlock((size_t)w * h * 4);
  for (int32_t y = 0; y < h; y++) {
    uint8_t *row = out + (size_t)y * w * 4;
    const void *line = ImageDataLine(image, (uint32_t)y, IMAGE_RGBA, row);
    if (!line)
      FuzzFail("a line of a loaded image cannot be read");
    // ImageDataLine may return a pointer other than the row it was given; the pixels are then
    // copied into place.
    if (line != row)
      memcpy(row, line, (size_t)w * 4);
  }
  return out;
}

void FuzzLoadImageFile(const char *path, const char *format, const uint8_t *data, size_t size,
                       void (*check)(Image image, const uint8_t *data, size_t size)) {
  FuzzWriteFile(path, data, size);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  Image image = ImageLoadNoCache(path, NULL);
  if (image) {
    CkptArm1(1, FuzzReleaseObject, image);
    ImageMetrics *m = (ImageMetrics *)FuzzBlock(sizeof(ImageMetrics));
    if (ImageLoadMetrics(path, m) == 1 && strcmp(m->formatName, format) != 0) {
      CkptEnd();
      return; /* another loader's file */
    }
    // Runs inside the frame, so check may use FuzzBlock and may raise errors. It also runs when
    // the metrics could not be read.
    check(image, data, size);
  } else if (ImageLoadNoCache(path, NULL)) {
    FuzzFail("a refused file loads the second time");
  }
  CkptEnd();
}
