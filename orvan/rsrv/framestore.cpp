/*
** Stored frame pass files "frame%04d-pass%04d.tmp": one render pass of a
** rendered frame, its settings, outputs and pixels, in big-endian 32-bit
** words.  Written whole to a new temporary file beside it (never a file
** that exists) and renamed over the old file, so a failed store leaves
** the previous file as it was; read back by the
** region background, the stored-frame slots and the savers.
**
** The reader takes outside input: every length and count is checked
** against the field it fills before anything is read into it.
*/
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/colormgmt.h>
#include <brevik/heap.h>
#include <brevik/opalfile.h>
#include <brevik/strm.h>
#include <brevik/sysinfo.h>
#include <talmor/rndr.h>

#include "orvan/stubs.h"
#include "rsrv/rsrvint.h"

// Puts the first letter in the top byte, so that a word written big-endian shows its letters in
// order in the file: 'K','X','F','B' gives 0x4B584642.
#define TAG(a, b, c, d) ((uint32_t)(a) << 24 | (uint32_t)(b) << 16 | (uint32_t)(c) << 8 | (uint32_t)(d))
#define MAGIC_FULL   TAG('K', 'X', 'F', 'B')
// Marks a file that ends after its statistics pairs, without pixels; FrameStore picks it when the
// settings carry RENDERf_BKT_WRITE.
#define MAGIC_HEADER TAG('K', 'X', 'W', 'B')
#define TAG_ROUT     TAG('R', 'O', 'U', 'T')
// The length of an output record's numeric part, for writer and reader alike. Words 20 to 23 and
// 47 have no field and are stored as zero.
#define OUTPUT_WORDS 48
#define MAX_NAME     63  /* an output's name field holds 64 bytes */
#define MAX_IDENTITY 255 /* its identity field 256 */

typedef KxResult (*WriteWordsFn)(StrmWrite *s, const uint32_t *values, int32_t n);
typedef float *(*LineFn)(XObject self, int32_t y);

// Copying the bytes keeps the exact bit pattern and avoids reading a float through an integer
// pointer, which the aliasing rules forbid.
static uint32_t FloatBits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}

static float BitsFloat(uint32_t u) {
  float f;
  memcpy(&f, &u, sizeof f);
  return f;
}

// Zero maps to zero, not to infinity, so a value stored as its reciprocal survives the round trip:
// 4 is stored as 0.25 and read as 4, and 0 stays 0.
static float Reciprocal(float v) { return v != 0.0f ? 1.0f / v : 0.0f; }

// Store index 3 and pass 0 give "frame0003-pass0000.tmp". The name buffer holds even two numbers
// of 11 characters, the longest a 32-bit integer prints.
void FrameStorePath(int32_t storeIndex, int32_t pass, DString *path) {
  char name[48];
  snprintf(name, sizeof name, "frame%04d-pass%04d.tmp", storeIndex, pass);
  FilePathComposeDS(path, name, RenderFrameDir());
}

/* The render buffer of output i of fb: the driver's table for its own frame buffer,
   else the frame buffer's buffers in order (outputs without pixels have none). */
static XObject OutputBuffer(XFrameBuffer *fb, const RenderSettings *s, int32_t i) {
  if (fb == gRSrv.frameBuffer)
    return gRSrv.outputBuffers[i];
  // Outputs without channels take no buffer index. With channel counts 4, 0 and 1, output 2 gets
  // buffer 1 and output 1 gets NULL.
  int32_t k = 0;
  for (int32_t j = 0; j < i; j++)
    k += OutputTypeChannels(s->outputs[j].type) != 0;
  return OutputTypeChannels(s->outputs[i].type) ? BufferByIndex(fb, k) : NULL;
}

// Clamps the count to 0..RENDER_MAX_OUTPUTS, so the loops that use it stay inside the outputs
// array whatever the settings say.
static int32_t Outputs(const RenderSettings *s) {
  return s->outputCount < 0 ? 0 : s->outputCount > RENDER_MAX_OUTPUTS ? RENDER_MAX_OUTPUTS
                                                                      : s->outputCount;
}

/* ---- Writing ----------------------------------------------------------------------------------- */

static void Word(StrmWrite *w, uint32_t v) {
  // Failures are raised, not returned, so the writers below need no result checks but must run
  // inside a checkpoint.
  KxResult rc = w->writeU4(w, &v, 1);
  if (KX_FAILED(rc))
    CkptRecover(rc);
}

// Stores a length word and then the bytes without a terminator; ReadText puts the terminator back.
// A null text is stored as an empty one.
static void Text(StrmWrite *w, const char *text) {
  const uint32_t n = text ? (uint32_t)strlen(text) : 0;
  Word(w, n);
  if (n && KX_FAILED(w->write(w, text, (int32_t)n)))
    CkptRecover(STRM_E_FAILED);
}

// The width is part of the file layout: it must equal the one ReadOutput passes to ReadFixed for
// the same field, or all that follows is read from the wrong place.
static void Fixed(StrmWrite *w, const char *text, int32_t width) {
  KxResult rc = WriteFixedText(w, text, width);
  if (KX_FAILED(rc))
    CkptRecover(rc);
}

// One record is 48 words, four fixed-width colour space names and two counted texts. ReadOutput
// takes them back by the same word positions, so a change here needs the same change there.
static void WriteOutput(StrmWrite *w, const RenderOutput *o) {
  const RenderOutputProcess *p = &o->process;
  uint32_t v[OUTPUT_WORDS];
  memset(v, 0, sizeof v);
  v[0] = TAG_ROUT;
  v[1] = (uint32_t)o->type;
  v[2] = (uint32_t)p->unpremultiply;
  v[3] = (uint32_t)p->alphaBuffer;
  // Two values share this word: bit 0 is the unnamed flag and the bits above it the item index.
  // Unnamed with index 3 gives 1 + 6 = 7, which ReadOutput splits into 7 & 1 = 1 and 7 >> 1 = 3. A
  // negative index is stored as 0, and an output without an item stores 0 for both.
  v[4] = o->item ? (uint32_t)((p->unnamed ? 1 : 0) + 2 * (p->itemIndex < 0 ? 0 : p->itemIndex)) : 0;
  v[5] = (uint32_t)p->enabled;
  v[6] = (uint32_t)p->exposureType;
  const float f1[] = {p->iso, p->shutter, p->fStop};
  for (int i = 0; i < 3; i++)
    v[7 + i] = FloatBits(f1[i]);
  v[10] = (uint32_t)p->toneMap;
  v[11] = FloatBits(p->toneAmount);
  v[12] = (uint32_t)p->bloom;
  // The three white values are stored inverted. ReadOutput keeps the stored words as the inverse
  // fields and inverts them again for the plain ones.
  const float f2[] = {p->bloomThreshold, p->bloomRadius, p->vignette, p->exposure,
                      Reciprocal(p->redWhite), Reciprocal(p->greenWhite), Reciprocal(p->blueWhite)};
  for (int i = 0; i < 7; i++)
    v[13 + i] = FloatBits(f2[i]);
  // These 23 values fill words 24 to 46. Their order must match the pointer table in ReadOutput
  // entry by entry; a swap would load values into the wrong fields without any error.
  const float f3[] = {p->inputBlack, p->minRed, p->minGreen, p->minBlue, p->inputGray,
                      p->redGray, p->greenGray, p->blueGray, p->hueOffset, p->saturation,
                      p->colorization, p->targetColor[0], p->targetColor[1], p->targetColor[2],
                      p->outputBlack, p->outputWhite, p->outputMinRed, p->outputMaxRed,
                      p->outputMinGreen, p->outputMaxGreen, p->outputMinBlue, p->outputMaxBlue,
                      p->gamma};
  for (int i = 0; i < 23; i++)
    v[24 + i] = FloatBits(f3[i]);
  KxResult rc = w->writeU4(w, v, OUTPUT_WORDS);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  Fixed(w, o->colorSpace, 1024);
  Fixed(w, ColorManagementDefault8BitColorspace(), 512);
  Fixed(w, ColorManagementDefault16BitColorspace(), 512);
  Fixed(w, ColorManagementDefaultFloatColorspace(), 512);
  // The texts are cut to the limits ReadOutput enforces. A name of 70 bytes written whole would
  // make ReadText refuse the file, so it is stored as its first 63.
  char name[MAX_NAME + 1], identity[MAX_IDENTITY + 1];
  snprintf(name, sizeof name, "%s", o->name);
  snprintf(identity, sizeof identity, "%s", p->identity);
  Text(w, name);
  Text(w, identity);
}

/*
** The pixels go out in windows of at most WINDOW_BYTES: before a piece that
** would take the bytes buffered since the last flush past the window, the
** stream is flushed, so its buffer stays at the window's size (it grows
** eightfold from 4 KB: 256 KB) instead of growing to hold the whole file,
** a large block faulted in and copied into on every store.  A piece larger
** than the window still goes out whole.
*/
#define WINDOW_BYTES 0x40000u

/* Flushes w when next more bytes would take it past the window; *since is
   the position of the last flush. */
static void MakeRoom(StrmWrite *w, uint64_t *since, uint64_t next) {
  // With 200,000 bytes pending, a piece of 50,000 still fits the 262,144-byte window; with 250,000
  // pending the same piece forces a flush first. FrameStore starts the mark at 0, so the header
  // bytes written before the pixels count as pending too.
  if (w->position - *since + next <= WINDOW_BYTES)
    return;
  KxResult rc = w->flush(w);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  *since = w->position;
}

// Writes all rows of one output before the next output, for the eye side now set on the frame
// buffer. Each pass adds the sum of channels * width * height * 4 bytes, a size that
// MatchingPixels and FrameRecall compute for themselves, so no row may be left out.
static void WritePixels(StrmWrite *w, XFrameBuffer *fb, const RenderSettings *s,
                        uint64_t *since) {
  for (int32_t i = 0; i < Outputs(s); i++) {
    const int32_t channels = OutputTypeChannels(s->outputs[i].type);
    XObject rb = OutputBuffer(fb, s, i);
    const int32_t n = channels * s->width;
    for (int32_t y = 0; y < s->height && n > 0; y++) {
      const float *line = rb ? ((LineFn)rb->methods[RENDERBUFFER_SLOT_LINE])(rb, y) : NULL;
      MakeRoom(w, since, (uint64_t)n * 4);
      if (line) {
        /* A whole row at once: the stream swaps into its own buffer. */
        KxResult rc = w->writeU4(w, (const uint32_t *)(const void *)line, n);
        if (KX_FAILED(rc))
          CkptRecover(rc);
      } else {
        // A row without memory is written as zeros to keep the later rows at their expected
        // offsets.
        for (int32_t x = 0; x < n; x++)
          Word(w, 0u);
      }
    }
  }
}

/* Closes the stream the slot still holds: a store that closed it itself clears the slot. */
static void CloseWriteAt(void *slot) {
  // The slot's address is armed, not the stream, so the pointer is read when the cleanup runs and
  // a slot set to NULL in the meantime is respected.
  StrmWrite *w = *(StrmWrite *volatile *)slot;
  if (w)
    StrmWriteDestroy(w);
}
static void DeletePart(void *path) { FileDelete((const char *)path); }
static void RestoreEye(void *fb, int32_t side) { BufferSetEyeSide((XFrameBuffer *)fb, side); }

/* The old file's pixel section (for a header rewrite), or 0 when it does not match. */
static int32_t MatchingPixels(const char *path, const RenderSettings *s, uint32_t magic,
                              uint64_t *offset, uint64_t *bytes);

// Writes the header, output records and statistics, then the pixels and a trailer, all to the part
// file, and renames it at the end. With create zero and an old file of the same layout, the pixels
// are copied from that file and not taken from the frame buffer. Returns 0, or the code of
// whatever was raised on the way.
KxResult FrameStore(XObject job, XFrameBuffer *fb, RenderSettings *s, int32_t storeIndex,
                    int32_t wordA, int32_t wordB, int32_t refreshAlpha, int32_t create) {
  DString path, part;
  DStringInit(&path);
  DStringInit(&part);
  // Volatile because it changes after the checkpoint is set and is read again by the cleanup when
  // a raise brings control back.
  StrmWrite *volatile w = NULL;
  if (CKPT_BEGIN()) {
    KxResult code = CkptLatchCode();
    DStringFree(&path);
    DStringFree(&part);
    return code;
  }
  // Actions armed with 1 run at the normal end as well as on a raise; those armed with 0, such as
  // the part file's deletion, run on a raise alone.
  CkptArm1(1, DStringFreeArm, &path);
  CkptArm1(1, DStringFreeArm, &part);
  if (!fb || !s)
    CkptRecover(KXe_BADARG);
  RenderJobPostMessage(job, "storingFrame", MessageDictLookup("render.view", "Storing"));
  FrameStorePath(storeIndex, BufferGetPassIndex(fb), &path);
  /* A new file of its own beside the stored frame, never one that exists. */
  if (!FileMakeTemporary(DStringString(&path), &part)) {
    if (CmdSysIsGlobalInteractionOK())
      CompStandardMessageCompose("@render@@17@", 0, RSRVe_FAILED, "render");
    CkptRecover(RSRVe_FAILED);
  }
  // Armed as soon as the part file exists, so a failure in a later step leaves no stray file.
  // After a successful store the part has already taken the stored frame's name.
  CkptArm1(0, DeletePart, (void *)DStringString(&part));
  const uint32_t magic = (s->renderFlags & RENDERf_BKT_WRITE) ? MAGIC_HEADER : MAGIC_FULL;
  uint64_t oldOffset = 0, oldBytes = 0;
  // The tests short-circuit, so oldOffset and oldBytes mean something only when rewrite is
  // nonzero. A header-only store has no pixels to carry over and skips the comparison.
  const int32_t rewrite =
      !create && magic == MAGIC_FULL &&
      MatchingPixels(DStringString(&path), s, magic, &oldOffset, &oldBytes);
  w = FileStrmWriteOpen(DStringString(&part));
  if (!w) {
    if (CmdSysIsGlobalInteractionOK())
      CompStandardMessageCompose("@render@@17@", 0, RSRVe_FAILED, "render");
    CkptRecover(RSRVe_FAILED);
  }
  CkptArm1(0, CloseWriteAt, (void *)&w);
  RSrv_Trace("FrameStore_Core writing %d x %d frame buffer with %d output(s) at: %s\n", s->width,
             s->height, s->outputCount, DStringString(&path));
  const int32_t outputs = Outputs(s);
  char passName[512] = "";
  BufferGetRenderPassName(fb, passName);
  // ReadHeader expects this order: magic, version, output count, pass name, pattern, then the
  // 14-word block.
  Word(w, magic);
  Word(w, FRAMESTORE_VERSION);
  Word(w, (uint32_t)outputs);
  Text(w, passName);
  Text(w, s->outputPattern);
  // Readers address this block by index. Word 0 is the number of tag and value pairs written after
  // the output records: 6 pairs, the 12 words of stats. The two must change together, since
  // MatchingPixels and FrameRecall use the count to find where the pixels start.
  const uint32_t block[14] = {6u,
                              (uint32_t)s->width,
                              (uint32_t)s->height,
                              (uint32_t)s->bucketWidth,
                              (uint32_t)s->bucketHeight,
                              (uint32_t)s->region[0],
                              (uint32_t)s->region[1],
                              (uint32_t)s->region[2],
                              (uint32_t)s->region[3],
                              s->renderFlags & 3u,
                              (uint32_t)s->stereoEye,
                              (uint32_t)s->stereoComposition,
                              (uint32_t)wordA,
                              (uint32_t)wordB};
  if (KX_FAILED(w->writeU4(w, block, 14)))
    CkptRecover(STRM_E_FAILED);
  for (int32_t i = 0; i < outputs; i++) {
    // Changes the caller's settings too, not just the stored record.
    if (refreshAlpha)
      s->outputs[i].process.alphaBuffer = BufferAlphaIndex(fb, i);
    WriteOutput(w, &s->outputs[i]);
  }
  // Each value follows its own tag, so FrameRecall can take the pairs in any order and pass over a
  // tag it does not know.
  const uint32_t stats[12] = {TAG('F', 'R', 'M', 'E'), (uint32_t)s->frame,
                              TAG('T', 'I', 'M', 'E'), (uint32_t)(gRSrv.frameStamp - gRSrv.frameStart),
                              TAG('N', 'T', 'H', 'R'), (uint32_t)s->threadCount,
                              TAG('A', 'F', 'L', 'T'), (uint32_t)s->filter,
                              TAG('A', 'S', 'M', 'P'), (uint32_t)s->aaSamples,
                              TAG('I', 'R', 'A', 'Y'), (uint32_t)s->irrRays};
  if (KX_FAILED(w->writeU4(w, stats, 12)))
    CkptRecover(STRM_E_FAILED);
  // A header-only file stops here, without pixels or trailer.
  if (magic == MAGIC_HEADER) {
    RSrv_Trace("FrameStore_Core only writing header in bucket mode.\n");
  } else {
    RSrv_Trace("FrameStore_Core writing full frame buffer.\n");
    int32_t mask = 0, side = 0;
    BufferGetStereoMask(fb, &mask);
    BufferGetEyeSide(fb, &side);
    uint64_t since = 0;
    // The old file is still in place under its own name, because the rename comes last.
    if (rewrite) {
      /* The old file's pixels, copied across unchanged. */
      StrmRead *r = FileStrmReadOpen(DStringString(&path), NULL);
      if (!r)
        CkptRecover(RSRVe_FAILED);
      char buffer[65536];
      r->skip(r, (int64_t)oldOffset);
      for (uint64_t left = oldBytes; left;) {
        const int32_t n = left < sizeof buffer ? (int32_t)left : (int32_t)sizeof buffer;
        MakeRoom(w, &since, (uint64_t)n);
        const uint32_t got = r->read(r, buffer, n);
        // A short read means the old file no longer holds the expected bytes. The reader is not
        // armed for cleanup, so it is closed by hand before the raise.
        if ((int32_t)got != n || KX_FAILED(w->write(w, buffer, n))) {
          StrmReadDestroy(r);
          CkptRecover(RSRVe_FAILED);
        }
        left -= (uint64_t)n;
      }
      StrmReadDestroy(r);
    } else if (mask == 3) {
      // Armed before the side is changed, so the caller's eye side comes back after a failed write
      // as well as a good one.
      CkptArm2PI(1, RestoreEye, fb, side);
      BufferSetEyeSide(fb, 0);
      // Side 0 goes out in full before side 1, and FrameRecall reads them in that order.
      WritePixels(w, fb, s, &since);
      BufferSetEyeSide(fb, 1);
      WritePixels(w, fb, s, &since);
    } else if (mask == 2) {
      // Only side 1 is stored for mask 2; FrameRecall selects the same side before it reads the
      // rows.
      BufferSetEyeSide(fb, 1);
      WritePixels(w, fb, s, &since);
    } else {
      WritePixels(w, fb, s, &since);
    }
    // Written fresh in the rewrite case too, since the copied byte count covers the pixels alone.
    // FrameRecall stops before these words.
    const uint32_t trailer[4] = {0u, (uint32_t)mask, mask >= 2 ? (uint32_t)side : 0u,
                                 outputs ? (uint32_t)strlen(s->outputs[outputs - 1].name) : 0u};
    if (KX_FAILED(w->writeU4(w, trailer, 4)))
      CkptRecover(STRM_E_FAILED);
  }
  // Bytes may still be buffered here, so a write error can first show up in this flush. It has to
  // be caught before the rename replaces a good file.
  if (KX_FAILED(w->flush(w)) || w->error)
    CkptRecover(STRM_E_FAILED);
  // The slot is cleared before the stream is destroyed, so a raise from here on cannot make
  // CloseWriteAt destroy it a second time.
  StrmWrite *done = w;
  w = NULL;
  StrmWriteDestroy(done);
  // The stream is closed by now, so the renamed file is complete. If the rename fails, the raise
  // has the part deleted and the old file stays.
  if (!FileRename(DStringString(&part), DStringString(&path)))
    CkptRecover(RSRVe_FAILED);
  CkptEnd();
  return 0;
}

/* ---- Reading ----------------------------------------------------------------------------------- */

typedef struct FrameHeader {
  uint32_t magic, version, outputs;
  // Room for the longest text ReadText accepts under this limit, plus its terminator.
  char passName[FRAMESTORE_MAX_TEXT + 2];
  char pattern[FRAMESTORE_MAX_TEXT + 2];
  // The words of FrameStore's block array, under the same indices.
  uint32_t block[14];
} FrameHeader;

// Raises at the end of the stream, so callers never work with a word that was not read.
static uint32_t ReadWord(StrmRead *r) {
  uint32_t v = 0;
  if (r->readU4(r, &v, 1) != 1)
    CkptRecover(RSRVe_FAILED);
  return v;
}

// The limit leaves out the terminator, so the array needs at least limit + 1 bytes. With limit 63,
// a length of 63 ends at text[63] of a 64-byte field and 64 is refused. The length is unsigned, so
// a huge value cannot pass as a negative one.
static void ReadText(StrmRead *r, char *text, uint32_t limit) {
  const uint32_t n = ReadWord(r);
  if (n > limit)
    CkptRecover(RSRVe_FAILED);
  if (n && r->read(r, text, (int32_t)n) != n)
    CkptRecover(RSRVe_FAILED);
  text[n] = 0;
}

// Always consumes the full width, whatever the room, so the stream stays on the next field. For
// width 512 and room 128 the bytes land in skip and at most 127 of them are copied, with text[127]
// as the last possible terminator. The width may not exceed the 1024 bytes of skip, and the room
// must be at least 1.
static void ReadFixed(StrmRead *r, char *text, uint32_t width, uint32_t room) {
  char skip[1024];
  char *into = room >= width ? text : skip;
  if (r->read(r, into, (int32_t)width) != width)
    CkptRecover(RSRVe_FAILED);
  // Ends the text even when the file's field has no terminator; the last byte of the width is
  // given up for it.
  into[width - 1] = 0;
  if (into == skip) { /* the field cut to the room, still terminated */
    const size_t n = strnlen(skip, room - 1);
    memcpy(text, skip, n);
    text[n] = 0;
  }
}

/* The words before the output records; 0x80000000 raised for a bad header. */
static void ReadHeader(StrmRead *r, FrameHeader *h, int32_t withBlock) {
  // Leaves the stream at the first output record, or just before the block when withBlock is zero,
  // in which case h->block is not set.
  h->magic = ReadWord(r);
  h->version = ReadWord(r);
  if ((h->magic != MAGIC_FULL && h->magic != MAGIC_HEADER) || h->version != FRAMESTORE_VERSION)
    CkptRecover(RSRVe_FAILED);
  // Taken as it stands in the file: a caller must compare it with RENDER_MAX_OUTPUTS before using
  // it as an index bound.
  h->outputs = ReadWord(r);
  ReadText(r, h->passName, FRAMESTORE_MAX_TEXT);
  ReadText(r, h->pattern, FRAMESTORE_MAX_TEXT);
  if (!withBlock)
    return;
  if (r->readU4(r, h->block, 14) != 14)
    CkptRecover(RSRVe_FAILED);
}

/* One output record into o (only its stored values and names). */
static void ReadOutput(StrmRead *r, RenderOutput *o) {
  uint32_t v[OUTPUT_WORDS];
  // The length is tested first, so v[0] is looked at only after a full read. The tag at the head
  // of each record catches a stream that has drifted off the record boundary.
  if (r->readU4(r, v, OUTPUT_WORDS) != OUTPUT_WORDS || v[0] != TAG_ROUT)
    CkptRecover(RSRVe_FAILED);
  RenderOutputProcess *p = &o->process;
  o->type = (int32_t)v[1];
  // Derived from the type rather than stored, so the two cannot disagree.
  o->components = OutputTypeChannels(o->type);
  p->unpremultiply = (int32_t)v[2];
  p->alphaBuffer = (int32_t)v[3];
  p->unnamed = (int32_t)(v[4] & 1u);
  p->itemIndex = (int32_t)(v[4] >> 1);
  p->enabled = (int32_t)v[5];
  p->exposureType = (int32_t)v[6];
  p->iso = BitsFloat(v[7]);
  p->shutter = BitsFloat(v[8]);
  p->fStop = BitsFloat(v[9]);
  p->toneMap = (int32_t)v[10];
  p->toneAmount = BitsFloat(v[11]);
  p->bloom = (int32_t)v[12];
  p->bloomThreshold = BitsFloat(v[13]);
  p->bloomRadius = BitsFloat(v[14]);
  p->vignette = BitsFloat(v[15]);
  p->exposure = BitsFloat(v[16]);
  // The file has no word for this; it is rebuilt from the exposure.
  p->white = Reciprocal(p->exposure);
  p->redWhite = Reciprocal(BitsFloat(v[17]));
  p->greenWhite = Reciprocal(BitsFloat(v[18]));
  p->blueWhite = Reciprocal(BitsFloat(v[19]));
  p->invRedWhite = BitsFloat(v[17]);
  p->invGreenWhite = BitsFloat(v[18]);
  p->invBlueWhite = BitsFloat(v[19]);
  // The counterpart of the writer's 23-value list, in the same order.
  float *const into[] = {&p->inputBlack, &p->minRed, &p->minGreen, &p->minBlue, &p->inputGray,
                         &p->redGray, &p->greenGray, &p->blueGray, &p->hueOffset,
                         &p->saturation, &p->colorization, &p->targetColor[0],
                         &p->targetColor[1], &p->targetColor[2], &p->outputBlack,
                         &p->outputWhite, &p->outputMinRed, &p->outputMaxRed,
                         &p->outputMinGreen, &p->outputMaxGreen, &p->outputMinBlue,
                         &p->outputMaxBlue, &p->gamma};
  for (int i = 0; i < 23; i++)
    *into[i] = BitsFloat(v[24 + i]);
  // The inverse fields are not in the file and must follow the values just loaded, so this comes
  // after the loop.
  p->invInputGray = Reciprocal(p->inputGray);
  p->invRedGray = Reciprocal(p->redGray);
  p->invGreenGray = Reciprocal(p->greenGray);
  p->invBlueGray = Reciprocal(p->blueGray);
  p->invGamma = Reciprocal(p->gamma);
  ReadFixed(r, o->colorSpace, 1024, sizeof o->colorSpace);
  ReadFixed(r, o->colorSpace8, 512, sizeof o->colorSpace8);
  ReadFixed(r, o->colorSpace16, 512, sizeof o->colorSpace16);
  ReadFixed(r, o->colorSpaceFloat, 512, sizeof o->colorSpaceFloat);
  ReadText(r, o->name, MAX_NAME);
  ReadText(r, p->identity, MAX_IDENTITY);
}

// The returned stream belongs to the caller. A file that does not open gives NULL, which callers
// must test, while a raise is passed on to their checkpoint once the path is freed.
static StrmRead *OpenFrame(int32_t index, int32_t pass, XObject monitor) {
  DString path;
  DStringInit(&path);
  if (CKPT_BEGIN()) {
    DStringFree(&path);
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &path);
  FrameStorePath(index, pass, &path);
  StrmRead *r = FileStrmReadOpen(DStringString(&path), monitor);
  RSrv_Trace("FrameRecall FileStrmReadOpen %s\n", DStringString(&path));
  CkptEnd();
  return r;
}

/* The records of a file whose header was read, into s (outputs count and records). */
static void ReadOutputs(StrmRead *r, const FrameHeader *h, RenderSettings *s) {
  // The bound is checked before the first record is stored. The settings' outputCount is not set
  // here; a caller that needs it sets it.
  if (h->outputs > RENDER_MAX_OUTPUTS)
    CkptRecover(RSRVe_FAILED);
  for (uint32_t i = 0; i < h->outputs; i++)
    ReadOutput(r, &s->outputs[i]);
}

// Gives 1 when the old file has the same magic, size, output count and output types, so that its
// pixel bytes fit under a new header. Anything raised on the way gives 0, and FrameStore then
// writes the pixels from the frame buffer. The offset and byte count may be set even when the
// result is 0.
static int32_t MatchingPixels(const char *path, const RenderSettings *s, uint32_t magic,
                              uint64_t *offset, uint64_t *bytes) {
  StrmRead *volatile r = FileStrmReadOpen(path, NULL);
  RenderSettings *volatile old = NULL;
  if (!r)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    if (old)
      FreeHeap(old, sizeof(RenderSettings));
    StrmReadDestroy(r);
    return 0;
  }
  FrameHeader h;
  ReadHeader(r, &h, 1);
  old = (RenderSettings *)StdAlloc(sizeof(RenderSettings));
  ReadOutputs(r, &h, old);
  int32_t same = h.magic == magic && (int32_t)h.block[1] == s->width &&
                 (int32_t)h.block[2] == s->height && (int32_t)h.outputs == Outputs(s);
  // The types are compared position by position, because the channel count of each output decides
  // where the next one's rows begin.
  for (int32_t i = 0; same && i < Outputs(s); i++)
    same = old->outputs[i].type == s->outputs[i].type;
  // One 4-channel output at 640 x 480 takes 4 * 640 * 480 * 4 = 4,915,200 bytes, and twice that
  // when both eyes are stored.
  uint64_t size = 0;
  for (int32_t i = 0; i < Outputs(s); i++)
    size += (uint64_t)OutputTypeChannels(s->outputs[i].type) * (uint64_t)s->width *
            (uint64_t)s->height * 4u;
  if (h.block[9] == 3)
    size *= 2;
  struct stat st;
  // File size less the bytes left gives the position after the output records; the pairs add 8
  // bytes each. With 1,000,000 bytes in the file and 900,000 left, six pairs put the pixels at
  // 100,048. A file shorter than what is left would make the subtraction wrap around.
  if (stat(path, &st) != 0 || (uint64_t)st.st_size < r->left)
    CkptRecover(RSRVe_FAILED);
  *offset = (uint64_t)st.st_size - r->left + 8u * (uint64_t)h.block[0];
  *bytes = size;
  FreeHeap(old, sizeof(RenderSettings));
  // Cleared so that a later raise does not free the block again in the checkpoint's branch.
  old = NULL;
  CkptEnd();
  StrmReadDestroy(r);
  return same;
}

/* The recall settings' pattern (the record keeps a pointer only). */
static char gRecallPattern[FRAMESTORE_MAX_TEXT + 2];

// Reads rows in the order WritePixels wrote them, into the eye side now set. A short stream is no
// failure of the recall: reading stops and the remaining rows keep what they held.
static void ReadRows(StrmRead *r, XFrameBuffer *fb, const RenderSettings *s, XObject monitor) {
  (void)monitor;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL); /* a stream that fails keeps the rows not read */
    return;
  }
  for (int32_t i = 0; i < Outputs(s); i++) {
    const int32_t channels = OutputTypeChannels(s->outputs[i].type);
    XObject rb = OutputBuffer(fb, s, i);
    for (int32_t y = 0; y < s->height; y++) {
      float *line = rb && channels ? ((LineFn)rb->methods[RENDERBUFFER_SLOT_LINE])(rb, y) : NULL;
      const int32_t n = channels * s->width;
      if (!line) {
        // A row with nowhere to go is still skipped in the file, so the next output's rows are
        // found at their place.
        if (n && r->skip(r, (int64_t)n * 4) != 0) {
          // The checkpoint has to be ended on each way out, the early returns included.
          CkptEnd();
          return;
        }
        continue;
      }
      const uint32_t got = r->readU4(r, (uint32_t *)(void *)line, n);
      if ((int32_t)got != n) {
        CkptEnd();
        return;
      }
    }
  }
  CkptEnd();
}

static void DestroyFb(void *fb) { XFrameBufferDestroy((XFrameBuffer *)fb); }
static void RestoreTable(void *saved) {
  memcpy(gRSrv.outputBuffers, saved, sizeof gRSrv.outputBuffers);
}

// Recalls a stored pass in one of three ways: into the caller's existing frame buffer, into a new
// one handed out through frameBuffer, or, with frameBuffer null, into a new one that replaces the
// server's own. Returns 1 or 0, not a result code. The recall settings are overwritten in each
// case, also when the recall fails.
int32_t FrameRecall(XObject monitor, int32_t storeIndex, int32_t pass, int32_t intoExisting,
                    XObject *frameBuffer) {
  RSrv_Trace("FrameRecall enter\n");
  StrmRead *volatile r = NULL;
  XObject saved[RENDER_MAX_OUTPUTS];
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    gRSrv.frameBufferDirty = 1;
    if (r)
      StrmReadDestroy(r);
    return 0;
  }
  if (!gRSrv.recallSettings)
    gRSrv.recallSettings = (RenderSettings *)StdAlloc(sizeof(RenderSettings));
  RenderSettings *s = gRSrv.recallSettings;
  // What the previous recall left in the settings is released before the memset wipes the pointers
  // to it.
  RenderFreeOutputs(s);
  RenderSettingsFreeState(s);
  memset(s, 0, sizeof *s);
  gRSrv.frameBufferDirty = 1;
  r = OpenFrame(storeIndex, pass, monitor);
  if (!r)
    CkptRecover(RSRVe_FAILED);
  FrameHeader h;
  ReadHeader(r, &h, 1);
  if (h.outputs > RENDER_MAX_OUTPUTS)
    CkptRecover(RSRVe_FAILED);
  s->outputCount = (int32_t)h.outputs;
  if (h.magic == MAGIC_HEADER)
    s->renderFlags |= RENDERf_BKT_WRITE;
  // The header is a local, so the pattern moves to static storage that outlives this call. There
  // is one such buffer: the next recall overwrites it.
  memcpy(gRecallPattern, h.pattern, sizeof gRecallPattern);
  s->outputPattern = gRecallPattern;
  s->width = (int32_t)h.block[1];
  s->height = (int32_t)h.block[2];
  s->bucketWidth = (int32_t)h.block[3];
  s->bucketHeight = (int32_t)h.block[4];
  for (int i = 0; i < 4; i++)
    s->region[i] = (int32_t)h.block[5 + i];
  // Takes just the two eye bits from the file and keeps the higher bits already set.
  s->renderFlags = (s->renderFlags & ~3u) | (h.block[9] & 3u);
  s->stereoEye = (int32_t)h.block[10];
  s->stereoComposition = (int32_t)h.block[11];
  XFrameBuffer *target = NULL;
  if (intoExisting) {
    target = frameBuffer ? XFrameBufferFromExport(*frameBuffer) : NULL;
    // An existing buffer is accepted only for a file with pixels and with equal width, height and
    // output count. Equal counts also keep the name comparison below inside the target's outputs.
    const RenderSettings *ts = target ? XFrameBufferRenderSettings(target) : NULL;
    if (!ts || ts->width != s->width || ts->height != s->height ||
        ts->outputCount != s->outputCount || h.magic == MAGIC_HEADER)
      CkptRecover(RSRVe_FAILED);
  }
  RSrv_Trace("FrameRecall reading %d output(s)\n", (int)h.outputs);
  for (uint32_t i = 0; i < h.outputs; i++) {
    ReadOutput(r, &s->outputs[i]);
    if (target && strcmp(s->outputs[i].name, XFrameBufferRenderSettings(target)->outputs[i].name))
      CkptRecover(RSRVe_FAILED);
  }
  // Both sides are held to 4..100000: a width of 2 becomes 4, and 200000 becomes 100000.
  s->width = s->width < 4 ? 4 : s->width > 100000 ? 100000 : s->width;
  s->height = s->height < 4 ? 4 : s->height > 100000 ? 100000 : s->height;
  s->outputChannels = 0;
  for (int32_t i = 0; i < s->outputCount; i++)
    s->outputChannels += OutputTypeChannels(s->outputs[i].type);
  /* The file holds every pixel its header claims, or it is refused before
  ** anything is made for them: a small file may claim gigabytes. */
  if (h.magic == MAGIC_FULL) {
    const uint64_t eyes = (h.block[9] & 3u) == 3 ? 2u : 1u;
    // For 640 x 480, four channels and six pairs this is 48 + 4,915,200 = 4,915,248 bytes, or
    // 9,830,448 with both eyes. The cap of 64 pairs is the one the pair loop uses.
    const uint64_t need = 8u * (uint64_t)(h.block[0] < 64 ? h.block[0] : 64) +
                          (uint64_t)s->outputChannels * h.block[1] * h.block[2] * 4u * eyes;
    if (r->left < need)
      CkptRecover(RSRVe_FAILED);
  }
  XFrameBuffer *fb = target;
  if (!intoExisting) {
    // Copied before the new frame buffer is made. When the caller takes that buffer, the server's
    // own output table is put back at the end; when the server keeps it, the table is left as it
    // is.
    memcpy(saved, gRSrv.outputBuffers, sizeof saved);
    if (frameBuffer)
      CkptArm1(1, RestoreTable, saved);
    FrameBufferCreate(NULL, s, storeIndex, pass, (int32_t)h.block[12], (int32_t)h.block[13], 1,
                      &fb);
    // Dropped at a normal end, where the frame buffer passes to its new owner.
    CkptArm1(0, DestroyFb, fb);
    BufferSetRenderPassName(fb, h.passName);
  }
  // The pairs are read even when their values are not wanted, because the pixels start right after
  // them.
  for (uint32_t i = 0; i < h.block[0] && i < 64; i++) {
    // Declarators are evaluated from left to right, so the tag is read before its value.
    const uint32_t tag = ReadWord(r), value = ReadWord(r);
    if (intoExisting)
      continue;
    switch (tag) {
    case TAG('A', 'F', 'L', 'T'): s->filter = (int32_t)value; break;
    case TAG('A', 'S', 'M', 'P'): s->aaSamples = (int32_t)value; break;
    case TAG('N', 'T', 'H', 'R'): s->threadCount = (int32_t)value; break;
    case TAG('I', 'R', 'A', 'Y'): s->irrRays2 = (int32_t)value; break;
    case TAG('F', 'R', 'M', 'E'): s->frame = (int32_t)value; break;
    case TAG('T', 'I', 'M', 'E'):
      // Only the difference of the two stamps is stored, so any base gives back the same duration;
      // a stored 250 becomes 1000 and 1250.
      gRSrv.frameStart = 1000;
      gRSrv.frameStamp = 1000 + (int32_t)value;
      break;
    default: break;
    }
  }
  if (!intoExisting)
    XFrameBufferLoadComplete(fb);
  if (h.magic == MAGIC_HEADER) {
    if (s->bucketWidth && s->bucketHeight) {
      RenderSettingsInitWeights(s);
      if (!intoExisting) {
        // The region's bounds are inclusive: a width of 640 gives columns 0 to 639.
        s->region[0] = s->region[2] = 0;
        s->region[1] = s->width - 1;
        s->region[3] = s->height - 1;
      }
    }
  } else {
    // The frame buffer's own settings are preferred, since they describe the rows about to be
    // filled.
    const RenderSettings *fs = XFrameBufferRenderSettings(fb) ? XFrameBufferRenderSettings(fb) : s;
    int32_t mask = (int32_t)(h.block[9] & 3u);
    if (mask == 2)
      BufferSetEyeSide(fb, 1);
    ReadRows(r, fb, fs, monitor);
    if (mask == 3) {
      // The second set of rows in the file is side 1's. The buffer is left on side 0 afterwards.
      BufferSetEyeSide(fb, 1);
      ReadRows(r, fb, fs, monitor);
      BufferSetEyeSide(fb, 0);
    }
  }
  if (!intoExisting) {
    // With intoExisting the caller already holds the buffer, so nothing changes hands. Otherwise
    // fb goes out as an export and the local handle is given up, or it takes the place of the
    // server's buffer, which is destroyed first.
    if (frameBuffer) {
      *frameBuffer = XFrameBufferToExport(fb);
      XFrameBufferDestroy(fb);
    } else {
      if (gRSrv.frameBuffer)
        XFrameBufferDestroy(gRSrv.frameBuffer);
      gRSrv.frameBuffer = fb;
    }
  }
  CkptEnd();
  StrmReadDestroy(r);
  RSrv_Trace("FrameRecall exit\n");
  return 1;
}

/* ---- The stored-frame slots -------------------------------------------------------------------- */

KxResult RSrv_FrameStore(XObject frameBuffer, int32_t create) {
  XFrameBuffer *fb = XFrameBufferFromExport(frameBuffer);
  RenderSettings *s = fb ? XFrameBufferRenderSettings(fb) : NULL;
  if (!s)
    return RSRVe_FAILED;
  const int32_t start = MSRuntime();
  // The buffer's slot index serves both as the file's store index and as the last word of the
  // header block, which FrameRecall passes on when it creates the frame buffer.
  KxResult rc = FrameStore(NULL, fb, s, BufferGetSlotIndex(fb), 0, BufferGetSlotIndex(fb), 0,
                           create);
  if (DBtest("rwprofile"))
    DBprintf("Saved frame buffer:  %d ms\n", (int)(MSRuntime() - start));
  return KX_FAILED(rc) ? RSRVe_FAILED : 0;
}

KxResult RSrv_FrameRecall(int32_t frame, int32_t pass, XObject monitor, XObject *frameBuffer) {
  RSrv_Trace("RSrv_FrameRecall enter\n");
  XObject out = NULL;
  // The result goes to a local first, so the caller's pointer is untouched when the recall fails.
  // A null frameBuffer is passed on as null, which makes the recalled frame the server's own.
  if (!FrameRecall(monitor, frame, pass, 0, frameBuffer ? &out : NULL)) {
    RSrv_Trace("RSrv_FrameRecall exit KXe_FAILED\n");
    return RSRVe_FAILED;
  }
  if (frameBuffer)
    *frameBuffer = out;
  RSrv_Trace("RSrv_FrameRecall exit\n");
  return 0;
}

/*
** Runs body over the opened file of the stored frame's pass: 0, or
** 0x80000017 when the file is missing or body raised (a bad header, a
** length too long, a missing tag).
*/
typedef void (*FrameBodyFn)(StrmRead *r, void *data);

// The body runs inside this checkpoint, so it may raise freely and arm cleanup that ends with
// CkptEnd here. It must not close the stream, which is destroyed here on both ways out.
static KxResult WithFrameFile(int32_t frame, int32_t pass, FrameBodyFn body, void *data) {
  StrmRead *volatile r = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    if (r)
      StrmReadDestroy(r);
    return RDRVe_NOTAVAILABLE;
  }
  r = OpenFrame(frame, pass, NULL);
  if (!r)
    CkptRecover(RSRVe_FAILED);
  body(r, data);
  CkptEnd();
  StrmReadDestroy(r);
  return 0;
}

// Checks the first two words alone; a file cut short after them still passes.
static void TestBody(StrmRead *r, void *data) {
  (void)data;
  const uint32_t magic = ReadWord(r), version = ReadWord(r);
  if ((magic != MAGIC_FULL && magic != MAGIC_HEADER) || version != FRAMESTORE_VERSION)
    CkptRecover(RSRVe_FAILED);
}

KxResult RSrv_FrameTestRecall(int32_t frame, int32_t pass) {
  return WithFrameFile(frame, pass, TestBody, NULL);
}

typedef struct PassInfo {
  // Must have room for FRAMESTORE_MAX_TEXT bytes and a terminator, as the copy is bounded by the
  // header's limit and not by the caller's size.
  char *name;
  int32_t *out[6]; /* outputs, width, height, mask, eye display, composite */
  // Points in fact at a FrameOutputInfo block; OutputInfoBody casts it back.
  RenderOutput *info;
} PassInfo;

static void InfoBody(StrmRead *r, void *data) {
  PassInfo *q = (PassInfo *)data;
  FrameHeader h;
  ReadHeader(r, &h, 1);
  if (q->name)
    memcpy(q->name, h.passName, strlen(h.passName) + 1);
  // Same order as PassInfo's out array; a null pointer there means the caller does not want that
  // value.
  const int32_t values[6] = {(int32_t)h.outputs, (int32_t)h.block[1], (int32_t)h.block[2],
                             (int32_t)h.block[9], (int32_t)h.block[10], (int32_t)h.block[11]};
  for (int i = 0; i < 6; i++)
    if (q->out[i])
      *q->out[i] = values[i];
}

KxResult RSrv_FramePassInfo(int32_t frame, int32_t pass, char *name, int32_t *width,
                            int32_t *height, int32_t *outputs, int32_t *mask, int32_t *eye,
                            int32_t *composite) {
  PassInfo q = {name, {outputs, width, height, mask, eye, composite}, NULL};
  return WithFrameFile(frame, pass, InfoBody, &q);
}

/* The output information block: the count, then one post-processing record per output. */
typedef struct FrameOutputInfo {
  int32_t count;
  // Extends past its declared size: the caller provides room for count entries, which can be as
  // many as RENDER_MAX_OUTPUTS.
  RenderProcess entries[1];
} FrameOutputInfo;

static void FreeHeapArm(void *p) { FreeHeap(p, sizeof(RenderSettings)); }

static void OutputInfoBody(StrmRead *r, void *data) {
  PassInfo *q = (PassInfo *)data;
  FrameHeader h;
  ReadHeader(r, &h, 1);
  if (q->name)
    memcpy(q->name, h.passName, strlen(h.passName) + 1);
  /* Both eyes side by side are twice the width: a width that cannot be
     given so is no stored frame's. */
  const int64_t width = (int64_t)(int32_t)h.block[1] *
                        (h.block[9] && (h.block[11] == 7 || h.block[11] == 9) ? 2 : 1);
  // The product is formed in 64 bits, so a width of 1,500,000,000 doubled to 3,000,000,000 is seen
  // not to fit and is refused, while 640 becomes 1280.
  if (width != (int32_t)width)
    CkptRecover(RSRVe_FAILED);
  if (q->out[1])
    *q->out[1] = (int32_t)width;
  if (q->out[2])
    *q->out[2] = (int32_t)h.block[2];
  RenderSettings *s = (RenderSettings *)StdAlloc(sizeof(RenderSettings));
  // Armed with 1 in WithFrameFile's checkpoint, so the early return below frees the settings too.
  CkptArm1(1, FreeHeapArm, s);
  // The records are read even when no info is wanted, so a damaged record fails the call in either
  // case.
  ReadOutputs(r, &h, s);
  s->outputCount = (int32_t)h.outputs;
  if (!q->info)
    return;
  FrameOutputInfo *block = (FrameOutputInfo *)(void *)q->info;
  block->count = (int32_t)h.outputs;
  for (uint32_t i = 0; i < h.outputs; i++) {
    RenderProcess *e = &block->entries[i];
    RenderOutputToRenderProcess(&s->outputs[i], e, s);
    snprintf(e->name, sizeof e->name, "%s", s->outputs[i].name);
    snprintf(e->identity, sizeof e->identity, "%s", s->outputs[i].process.identity);
  }
}

KxResult RSrv_FramePassOutputInfo(int32_t frame, int32_t pass, char *name, int32_t *width,
                                  int32_t *height, RenderOutput *info) {
  PassInfo q = {name, {NULL, width, height, NULL, NULL, NULL}, info};
  return WithFrameFile(frame, pass, OutputInfoBody, &q);
}

// Deletes the frame's passes from 0 upward until a deletion fails, normally at the first pass that
// has no file. Nothing is deleted during a render, and the result is 0 in every case.
KxResult RSrv_FrameDelete(int32_t frame) {
  if (gRSrv.rendering)
    return 0;
  DString path;
  DStringInit(&path);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    DStringFree(&path);
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &path);
  for (int32_t pass = 0; pass < 9999; pass++) {
    FrameStorePath(frame, pass, &path);
    if (!FileDelete(DStringString(&path)))
      break;
  }
  // The last-stored index steps back by one in a ring of ten: deleting frame 4 gives 3, and
  // deleting frame 0 gives 9.
  if (frame == RenderLastStored())
    RenderSetLastStored((frame + 9) % 10);
  CkptEnd();
  return 0;
}
