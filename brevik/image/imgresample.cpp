/*
** Resampling, conversion and duplication (see image.h).
**
** Resampling is separable: every source row is first resampled along x
** into a row of the destination's width, then every destination row is the
** weighted sum of such rows along y.  The weights of an axis come from a
** table for (mode, source size, destination size): point (one tap), box
** (the area of each source pixel under the destination pixel) or Gaussian
** (sigma half the ratio); an axis that does not shrink uses the point rule.
** The tables are kept in a cache of 499 slots under the resample lock and
** shared by reference count.
**
** Along x the taps are summed in double precision; along y in a float
** accumulator.  In bytes (neither format float) both passes round each
** channel half away from zero.  The multi-threaded resampler and the
** single-threaded one compute every row with the same functions, so their
** pixels are the same bits.
*/
#include <math.h>
#include <string.h>

#include "brevik/attrib.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/ord.h"
#include "brevik/tempbuf.h"
#include "brevik/scratch.h"
#include "image/imageint.h"

namespace {

/* ---- Weight tables ------------------------------------------------------------------ */

struct Tap {
  int32_t index;
  float weight;
};

struct WeightTable {
  int32_t mode;   /* as asked (0 when S = D) */
  int32_t S, D;
  int32_t stride; /* taps reserved per destination pixel */
  Tap *taps;      /* D x stride */
  int32_t *counts; /* taps of each destination pixel */
  int32_t *uses;  /* destination pixels using each source index */
  volatile int32_t refs;
};

const uint32_t kCacheSlots = 499;
WeightTable *gCache[kCacheSlots];
int32_t gGenerated, gHits, gMisses;
MTCriticalSection gResampleLock;

void FreeTable(WeightTable *t) {
  if (!t)
    return;
  FreeHeap(t->taps, (size_t)t->D * (size_t)t->stride * sizeof *t->taps);
  FreeHeap(t->counts, (size_t)t->D * sizeof *t->counts);
  FreeHeap(t->uses, (size_t)t->S * sizeof *t->uses);
  FreeHeap(t, sizeof *t);
}

void FreeTableArm(void *t) { FreeTable((WeightTable *)t); }

void DropTable(WeightTable *t) {
  if (t && MTDecrement(&t->refs) == 0)
    FreeTable(t);
}

void DropTableArm(void *t) { DropTable((WeightTable *)t); }

/* Appends a tap of a destination pixel (within the source, within the
** reserved room). */
void AddTap(WeightTable *t, double *w, int32_t j, int32_t index, double weight) {
  int32_t n = t->counts[j];
  if (index < 0 || index >= t->S || n >= t->stride)
    return;
  t->taps[(size_t)j * t->stride + n].index = index;
  w[n] = weight;
  t->counts[j] = n + 1;
}

WeightTable *BuildTable(int32_t mode, int32_t S, int32_t D) {
  double r = (double)S / D;
  int32_t effective = r <= 1 ? IMAGE_RESAMPLE_POINT : mode;
  int32_t m = (int32_t)ceil(r);
  int32_t stride = effective == IMAGE_RESAMPLE_BOX        ? (int32_t)ceil(1 + r) + 1
                   : effective == IMAGE_RESAMPLE_GAUSSIAN ? 2 * m + 1
                                                          : 1;
  WeightTable *t = (WeightTable *)StdAlloc(sizeof *t);
  CkptArm1(0, FreeTableArm, t);
  t->mode = S == D ? 0 : mode;
  t->S = S;
  t->D = D;
  t->stride = stride;
  t->taps = (Tap *)StdAlloc((size_t)D * (size_t)stride * sizeof *t->taps);
  t->counts = (int32_t *)StdAlloc((size_t)D * sizeof *t->counts);
  t->uses = (int32_t *)StdAlloc((size_t)S * sizeof *t->uses);
  double *w = (double *)TempAcquireFast((size_t)stride * sizeof *w);
  for (int32_t j = 0; j < D; j++) {
    if (effective == IMAGE_RESAMPLE_BOX) {
      double lo = j * r, hi = (j + 1) * r;
      int32_t o = (int32_t)ceil(lo), u = (int32_t)floor(hi);
      if (o - lo > 0.00001)
        AddTap(t, w, j, o - 1, o - lo);
      for (int32_t k = o; k < u; k++)
        AddTap(t, w, j, k, 1.0);
      if (hi - u > 0.00001)
        AddTap(t, w, j, u, hi - u);
    } else if (effective == IMAGE_RESAMPLE_GAUSSIAN) {
      double g = (j + 0.5) * r, sigma = 0.5 * r;
      int32_t h = (int32_t)floor(g + 0.5);
      for (int32_t k = h - m; k <= h + m - 1; k++) {
        if (k < 0 || k >= S)
          continue;
        double d = k + 0.5 - g;
        double weight = 2.5066282746310002 * sigma * exp(-0.5 / (sigma * sigma) * d * d);
        if (weight >= 0.05)
          AddTap(t, w, j, k, weight);
      }
    } else {
      AddTap(t, w, j, (int32_t)(((int64_t)j * S + S / 2) / D), 1.0);
    }
    int32_t n = t->counts[j];
    double sum = 0;
    for (int32_t i = 0; i < n; i++)
      sum += w[i];
    Tap *taps = t->taps + (size_t)j * stride;
    for (int32_t i = 0; i < n; i++) {
      taps[i].weight = (float)(sum == 1.0 ? w[i] : w[i] / sum);
      t->uses[taps[i].index]++;
    }
  }
  TempRelease(w);
  return t;
}

void LeaveResampleLock(void) { MTLeaveCS(gResampleLock); }

/* The table of (mode, S, D) with a reference for the caller. */
WeightTable *LookUpTable(int32_t mode, int32_t S, int32_t D) {
  if (S == D)
    mode = 0;
  uint32_t key = ((uint32_t)mode << 28) | ((uint32_t)S << 14) | (uint32_t)D;
  uint32_t slot = key % kCacheSlots;
  MTEnterCS(gResampleLock);
  CkptArm0(1, LeaveResampleLock);
  WeightTable *t = gCache[slot];
  if (t && t->mode == mode && t->S == S && t->D == D) {
    gHits++;
    MTIncrement(&t->refs);
    return t;
  }
  if (t) {
    gMisses++;
    gCache[slot] = NULL;
    DropTable(t);
  } else {
    gGenerated++;
  }
  t = BuildTable(mode, S, D);
  t->refs = 2;
  gCache[slot] = t;
  return t;
}

/* LookUpTable in a frame of its own (the lock is left at its end). */
WeightTable *Table(int32_t mode, int32_t S, int32_t D) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  WeightTable *t = LookUpTable(mode, S, D);
  CkptEnd();
  return t;
}

/* ---- Rows -------------------------------------------------------------------------------- */

uint8_t RoundByte(double v) {
  if (!(v > 0))
    return 0;
  return v >= 254.5 ? 255 : (uint8_t)(int32_t)(v + 0.5);
}

/* The rows of one resampling: the tables, the formats, the images. */
struct Resampling {
  Image source;
  XObject destination; /* writable */
  int32_t Sw, Sh, W, H;
  int32_t isFloat;
  ImagePixelFormat work; /* IMAGE_RGBAFP or IMAGE_RGBA */
  uint32_t pixelBytes;
  WeightTable *rows;    /* along x: (mode, Sw, W) */
  WeightTable *columns; /* along y: (mode, Sh, H) */
};

void Put(float *d, double v) { *d = (float)v; }
void Put(uint8_t *d, double v) { *d = RoundByte(v); }

/* The taps of every destination column over one source line. */
template <class T>
void TapsAlongX(const WeightTable *t, const T *s, T *out, int32_t W) {
  for (int32_t j = 0; j < W; j++) {
    const Tap *taps = t->taps + (size_t)j * t->stride;
    int32_t n = t->counts[j];
    T *d = out + 4 * (size_t)j;
    if (n == 1) {
      memcpy(d, s + 4 * (size_t)taps[0].index, 4 * sizeof *d);
      continue;
    }
    double acc[4] = {0, 0, 0, 0};
    for (int32_t i = 0; i < n; i++)
      for (int c = 0; c < 4; c++)
        acc[c] += (double)taps[i].weight * s[4 * (size_t)taps[i].index + c];
    for (int c = 0; c < 4; c++)
      Put(d + c, acc[c]);
  }
}

/* Source row y resampled along x into out (W pixels); line is a buffer of
** max(Sw, W) pixels of 16 bytes. */
void RowAlongX(const Resampling *rs, int32_t y, void *line, void *out) {
  const void *src = ImageDataLine(rs->source, (uint32_t)y, rs->work, line);
  if (!src)
    CkptRecover(KXe_FAILED);
  if (rs->isFloat)
    TapsAlongX(rs->rows, (const float *)src, (float *)out, rs->W);
  else
    TapsAlongX(rs->rows, (const uint8_t *)src, (uint8_t *)out, rs->W);
}

template <class T>
void Accumulate(float *acc, const T *s, float w, size_t values) {
  for (size_t v = 0; v < values; v++)
    acc[v] += w * (float)s[v];
}

/* Destination row i along y from the x-resampled rows (rowOf(r) the row of
** source r); acc holds W x 4 floats, out W pixels of the working format.
** Returns the line to set: a source row itself when one tap makes it. */
template <class RowOf>
const void *RowAlongY(const Resampling *rs, int32_t i, RowOf rowOf, float *acc, void *out) {
  const WeightTable *t = rs->columns;
  const Tap *taps = t->taps + (size_t)i * t->stride;
  int32_t n = t->counts[i];
  if (n == 1)
    return rowOf(taps[0].index);
  size_t values = 4 * (size_t)rs->W;
  memset(acc, 0, values * sizeof *acc);
  for (int32_t k = 0; k < n; k++) {
    float w = taps[k].weight;
    const void *row = rowOf(taps[k].index);
    if (rs->isFloat)
      Accumulate(acc, (const float *)row, w, values);
    else
      Accumulate(acc, (const uint8_t *)row, w, values);
  }
  if (rs->isFloat)
    return acc;
  uint8_t *d = (uint8_t *)out;
  for (size_t v = 0; v < values; v++)
    d[v] = RoundByte(acc[v]);
  return out;
}

/* Reads the sizes and formats, fetches both tables (released by the armed
** actions) and the destination's writable interface. */
void BeginResampling(Resampling *rs, XObject destination, Image source, int32_t mode) {
  memset(rs, 0, sizeof *rs);
  if (!destination || !source)
    CkptRecover(KXe_BADARG);
  if (mode < IMAGE_RESAMPLE_POINT || mode > IMAGE_RESAMPLE_GAUSSIAN) {
    ImageFailLine(__LINE__, "unknown resample mode");
    CkptRecover(KXe_BADARG);
  }
  rs->destination = XObjectMorph(destination, &kWritableImageIID);
  CkptArm1(1, ImageReleaseArm, rs->destination);
  XCOM_METHOD(rs->destination, IMAGE_SLOT_SIZE, ImageSizeFunc)(rs->destination, &rs->W, &rs->H);
  rs->source = source;
  ImageGetSize(source, &rs->Sw, &rs->Sh);
  if (rs->W < 1 || rs->H < 1 || rs->Sw < 1 || rs->Sh < 1)
    CkptRecover(KXe_BADARG);
  ImagePixelFormat df = XCOM_METHOD(rs->destination, IMAGE_SLOT_FORMAT, ImageFormatFunc)(
      rs->destination);
  rs->isFloat = ImageFormatIsFloat(df) || ImageFormatIsFloat(ImageGetFormat(source));
  rs->work = rs->isFloat ? IMAGE_RGBAFP : IMAGE_RGBA;
  rs->pixelBytes = rs->isFloat ? 16 : 4;
  rs->rows = Table(mode, rs->Sw, rs->W);
  CkptArm1(1, DropTableArm, rs->rows);
  rs->columns = Table(mode, rs->Sh, rs->H);
  CkptArm1(1, DropTableArm, rs->columns);
}

void FreeBlockArm(void *p, size_t size) { FreeHeap(p, size); }
void TempReleaseArm(void *p) { TempRelease(p); }
void OrdFreeArm(void *p) { OrdFree((Ord *)p); }

/* ---- The multi-threaded resampler ------------------------------------------------------- */

struct SourceRow {
  void *buffer;
  int32_t uses; /* destination rows still to use it */
  int32_t ready;
};

struct Shared {
  Resampling *rs;
  MTLock lock;
  SourceRow *rows; /* Sh */
  Ord spare;       /* free row buffers */
  size_t rowBytes; /* of a buffer: W pixels, at least 16 bytes */
  int32_t nextDst;
  int32_t nextSrc;
  int32_t outOfMemory;
  volatile KxResult failure;
};

int DestinationReady(const Shared *sh, int32_t i) {
  const WeightTable *t = sh->rs->columns;
  const Tap *taps = t->taps + (size_t)i * t->stride;
  for (int32_t k = 0; k < t->counts[i]; k++)
    if (!sh->rows[taps[k].index].ready)
      return 0;
  return 1;
}

/* The shared lock as one worker holds it: a raise leaves it when held. */
struct Hold {
  MTLock lock;
  int held;
};

void Take(Hold *h) {
  MTLockLock(h->lock);
  h->held = 1;
}

void Leave(Hold *h) {
  h->held = 0;
  MTLockUnlock(h->lock);
}

void LeaveArm(void *h) {
  if (((Hold *)h)->held)
    Leave((Hold *)h);
}

struct WorkerBuffers {
  void *line;
  size_t lineBytes;
  float *acc;
  size_t accBytes;
};

void FreeWorkerBuffers(void *b) {
  WorkerBuffers *w = (WorkerBuffers *)b;
  FreeHeap(w->line, w->lineBytes);
  FreeHeap(w->acc, w->accBytes);
}

void WorkLoop(Shared *sh, WorkerBuffers *wb, Hold *hold) {
  Resampling *rs = sh->rs;
  Take(hold);
  for (;;) {
    if (__atomic_load_n((KxResult *)&sh->failure, __ATOMIC_SEQ_CST) || sh->outOfMemory)
      break;
    if (sh->nextDst < rs->H && DestinationReady(sh, sh->nextDst)) {
      int32_t i = sh->nextDst++;
      Leave(hold);
      const void *line = RowAlongY(
          rs, i, [sh](int32_t r) -> const void * { return sh->rows[r].buffer; }, wb->acc,
          wb->line);
      Take(hold);
      ImageSetLine(rs->destination, (uint32_t)i, rs->work, line);
      const WeightTable *t = rs->columns;
      const Tap *taps = t->taps + (size_t)i * t->stride;
      for (int32_t k = 0; k < t->counts[i]; k++) {
        SourceRow *row = &sh->rows[taps[k].index];
        if (--row->uses == 0) {
          OrdAppend(&sh->spare, row->buffer);
          row->buffer = NULL;
        }
      }
      continue;
    }
    while (sh->nextSrc < rs->Sh && sh->rows[sh->nextSrc].uses == 0)
      sh->nextSrc++;
    if (sh->nextSrc >= rs->Sh)
      break;
    int32_t r = sh->nextSrc++;
    void *buffer = sh->spare.count ? OrdPop(&sh->spare) : AllocHeap(sh->rowBytes);
    if (!buffer) {
      sh->outOfMemory = 1;
      break;
    }
    sh->rows[r].buffer = buffer;
    Leave(hold);
    RowAlongX(rs, r, wb->line, buffer);
    Take(hold);
    sh->rows[r].ready = 1;
  }
  Leave(hold);
}

void ResampleWorker(void *, void *data, void **) {
  Shared *sh = (Shared *)data;
  if (CKPT_BEGIN()) {
    KxResult code = 0;
    CkptSuckCode(&code);
    ImageKeepFailure(&sh->failure, code);
    return;
  }
  Resampling *rs = sh->rs;
  WorkerBuffers wb;
  memset(&wb, 0, sizeof wb);
  CkptArm1(1, FreeWorkerBuffers, &wb);
  Hold hold = {sh->lock, 0};
  CkptArm1(1, LeaveArm, &hold);
  int32_t widest = rs->Sw > rs->W ? rs->Sw : rs->W;
  wb.lineBytes = (size_t)widest * 16;
  wb.line = StdAlloc(wb.lineBytes);
  wb.accBytes = (size_t)rs->W * 16;
  wb.acc = (float *)StdAlloc(wb.accBytes);
  WorkLoop(sh, &wb, &hold);
  CkptEnd();
}

void FreeShared(void *p) {
  Shared *sh = (Shared *)p;
  if (sh->rows)
    for (int32_t r = 0; r < sh->rs->Sh; r++)
      FreeHeap(sh->rows[r].buffer, sh->rowBytes);
  FreeHeap(sh->rows, (size_t)sh->rs->Sh * sizeof *sh->rows);
  for (uint32_t i = 0; i < sh->spare.count; i++)
    FreeHeap(sh->spare.elements[i], sh->rowBytes);
  OrdFree(&sh->spare);
  if (sh->lock)
    MTDestroyLock(sh->lock);
}

}  // namespace

/* ---- Start and stop ------------------------------------------------------------------------ */

void ImageResampleStartup(void) {
  gGenerated = gHits = gMisses = 0;
  gResampleLock = MTCreateCriticalSectionForSure();
}

void ImageResampleShutdown(void) {
  if (!gResampleLock)
    return;
  for (uint32_t i = 0; i < kCacheSlots; i++) {
    DropTable(gCache[i]);
    gCache[i] = NULL;
  }
  MTDestroyCriticalSection(gResampleLock);
  gResampleLock = NULL;
  DBLprintf(3, "resample cache: gen=%d, hit=%d, miss=%d\n", gGenerated, gHits, gMisses);
}

void ImageTestResampleCounters(int32_t *generated, int32_t *hits, int32_t *misses) {
  if (generated)
    *generated = gGenerated;
  if (hits)
    *hits = gHits;
  if (misses)
    *misses = gMisses;
}

/* ---- The resamplers --------------------------------------------------------------------------- */

namespace {

/* The source to read: for a multi-level source the best level at least as
** large as the destination, read on one worker (released by an armed
** action of the caller's frame); else the source itself. */
Image SourceFor(XObject destination, Image source, int32_t *threads) {
  int32_t W = 0, H = 0;
  XObject w = XObjectMorph(destination, &kWritableImageIID);
  XCOM_METHOD(w, IMAGE_SLOT_SIZE, ImageSizeFunc)(w, &W, &H);
  XObjectRelease(w);
  XObject sampler = XObjectQuery(source, &kLevelSamplerIID);
  if (!sampler)
    return source;
  CkptArm1(1, ImageReleaseArm, sampler);
  int32_t level = ImageChooseLevel(sampler, W, H);
  if (level < 0)
    return source;
  Image image = ImageLevelImageCreate(sampler, level);
  CkptArm1(1, ImageReleaseArm, image);
  *threads = 1;
  return image;
}

}  // namespace

void ImageResample(XObject destination, Image source, int32_t mode) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  int32_t threads = ImageProcessors();
  Image from = SourceFor(destination, source, &threads);
  Resampling rs;
  BeginResampling(&rs, destination, from, mode);
  Shared sh;
  memset(&sh, 0, sizeof sh);
  sh.rs = &rs;
  CkptArm1(1, FreeShared, &sh);
  sh.lock = MTCreateLock();
  sh.rowBytes = (size_t)rs.W * rs.pixelBytes;
  if (sh.rowBytes < 16)
    sh.rowBytes = 16;
  sh.rows = (SourceRow *)StdAlloc((size_t)rs.Sh * sizeof *sh.rows);
  for (int32_t r = 0; r < rs.Sh; r++)
    sh.rows[r].uses = rs.columns->uses[r];
  Ord workers;
  OrdInit(&workers);
  CkptArm1(1, OrdFreeArm, &workers);
  for (int32_t i = 0; i < threads; i++)
    OrdAppend(&workers, &sh);
  ImageRunWorklist(ResampleWorker, &workers, threads, &sh);
  CkptRecover(sh.failure);
  if (sh.outOfMemory)
    RipcordArmCleanup(sh.rowBytes);
  CkptEnd();
}

void ImageResample_ST(XObject destination, Image source, int32_t mode) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Resampling rs;
  BeginResampling(&rs, destination, source, mode);
  size_t rowBytes = (size_t)rs.W * rs.pixelBytes;
  size_t blockBytes = rowBytes * (size_t)rs.Sh;
  uint8_t *block = (uint8_t *)AllocHeap(blockBytes);
  if (!block)
    RipcordArmCleanup(blockBytes);
  CkptArm2PS(1, FreeBlockArm, block, blockBytes);
  int32_t widest = rs.Sw > rs.W ? rs.Sw : rs.W;
  size_t lineBytes = (size_t)widest * 16, accBytes = (size_t)rs.W * 16;
  void *line = StdAlloc(lineBytes);
  CkptArm2PS(1, FreeBlockArm, line, lineBytes);
  float *acc = (float *)StdAlloc(accBytes);
  CkptArm2PS(1, FreeBlockArm, acc, accBytes);
  for (int32_t r = 0; r < rs.Sh; r++)
    if (rs.columns->uses[r] > 0)
      RowAlongX(&rs, r, line, block + rowBytes * (size_t)r);
  for (int32_t i = 0; i < rs.H; i++) {
    const void *out = RowAlongY(
        &rs, i, [&](int32_t r) -> const void * { return block + rowBytes * (size_t)r; }, acc,
        line);
    ImageSetLine(rs.destination, (uint32_t)i, rs.work, out);
  }
  CkptEnd();
}

/* ---- Conversion and duplication ------------------------------------------------------------------ */

namespace {

/* Adds the source's attributes that the destination lacks, then copies
** those both have. */
void CopyAttributes(XObject writable, Image source) {
  XObject from = XObjectQuery(source, &kImageAttributesIID);
  if (!from)
    return;
  CkptArm1(1, ImageReleaseArm, from);
  XObject to = XObjectQuery(writable, &kImageAttributesIID);
  CkptArm1(1, ImageReleaseArm, to);
  auto add = XCOM_METHOD(writable, WRITABLE_SLOT_ADDATTR, ImageAddAttrFunc);
  int32_t n = AttribIDCount(from);
  for (int32_t i = 0; i < n; i++) {
    const char *name = AttribIDName(from, i);
    if (!name || (to && AttribIDLookup(to, name) >= 0))
      continue;
    int32_t index;
    CkptMethod(add(writable, name, AttribIDTypeName(from, i), &index));
  }
  if (to)
    AttribCopyAll(to, from);
}

}  // namespace

void ImageConvert(XObject destination, Image source) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject w = XObjectMorph(destination, &kWritableImageIID);
  CkptArm1(1, ImageReleaseArm, w);
  int32_t dw, dh, sw, sh;
  XCOM_METHOD(w, IMAGE_SLOT_SIZE, ImageSizeFunc)(w, &dw, &dh);
  ImageGetSize(source, &sw, &sh);
  if (!source || dw != sw || dh != sh) {
    ImageFailLine(__LINE__, "");
    CkptRecover(KXe_BADARG);
  }
  ImagePixelFormat format = XCOM_METHOD(w, IMAGE_SLOT_FORMAT, ImageFormatFunc)(w);
  if (!ImageFormatValid(format))
    ImageRefuseFormat(__LINE__);
  size_t bytes = (size_t)dw * ImageFormatBytes(format);
  void *line = TempAcquire(bytes);
  CkptArm1(1, TempReleaseArm, line);
  for (int32_t y = 0; y < dh; y++) {
    const void *data = ImageDataLine(source, (uint32_t)y, format, line);
    if (!data)
      CkptRecover(KXe_FAILED);
    ImageSetLine(w, (uint32_t)y, format, data);
  }
  CopyAttributes(w, source);
  CkptEnd();
}

Image ImageDuplicate(Image source, ImagePixelFormat format) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Image copy = ImageCreate(format, ImageWidth(source), ImageHeight(source));
  CkptArm1(0, ImageReleaseArm, copy);
  ImageConvert(copy, source);
  CkptEnd();
  return copy;
}

void ImageBandCopy(XObject destination, Image source, int32_t first, int32_t count) {
  int32_t w, h;
  ImageGetSize(source, &w, &h);
  size_t bytes = (size_t)w * 16;
  void *in = TempAcquire(bytes);
  CkptArm1(1, TempReleaseArm, in);
  void *out = TempAcquire(bytes);
  CkptArm1(1, TempReleaseArm, out);
  for (int32_t y = first; y < first + count && y < h; y++) {
    const void *line = ImageDataLine(source, (uint32_t)y, IMAGE_RGBAFP, in);
    if (!line)
      CkptRecover(KXe_FAILED);
    memcpy(out, line, bytes);
    ImageSetLine(destination, (uint32_t)y, IMAGE_RGBAFP, out);
  }
}

Image ImageResampledCopy(Image source, ImagePixelFormat format, int32_t width, int32_t height) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Image image = ImageCreate(format, width, height);
  CkptArm1(0, ImageReleaseArm, image);
  XObject writable = XObjectMorph(image, &kWritableImageIID);
  CkptArm1(1, ImageReleaseArm, writable);
  ImageResample(writable, source, IMAGE_RESAMPLE_GAUSSIAN);
  CkptEnd();
  return image;
}
