/*
** Bucket files: a finished bucket's filtered rasters, apron included,
** written to a data file of the bucket folder (or to a memory stream) in
** place of the frame buffer, and the two readers that take such a file
** back into the frame buffer or only into the progress image.
**
** The data file has no header: for each output in output order, the rows
** y0 - 1 ... y1 + 1 of the columns x0 - 1 ... x1 + 1 (the bucket cut to the
** region, grown by the apron), each pixel the output's components as
** big-endian 32-bit floats; talmor's RenderBucketFileName names it and its
** reader (BucketReadFromFileIntoImage) documents the same layout.  Beside
** it an empty size file names the bucket size.  A data file is written
** under a temporary name and renamed once complete, so a reader never
** sees half a bucket under the bucket's name.
**
** Threads: the writer runs under the bucket work lock (one writer at a
** time uses the weight plane and the names of a pass); the readers take no
** lock of their own, their progress writes take the progress image lock.
*/
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <brevik/afile.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <brevik/strm.h>
#include <talmor/rndr.h>

#include "bucket/bucketint.h"
#include "orvan/stubs.h"
#include "session/netstubs.h"

#define ROW_CHUNK 256 /* pixels of a row written or read at once */

/* ---- Names ---------------------------------------------------------------------------------- */

/*
** The data file's and the size file's paths of the bucket at (row, column)
** of the current pass: in the stored-frame index's bucket folder, or on a
** network slave in the shared folder of network slot 0.  0, or 0x80000017
** when a slave has no shared folder or a path does not fit.
*/
static KxResult BucketFilePaths(const RenderSettings *s, int32_t row, int32_t column, char data[PATH_MAX],
                                char size[PATH_MAX]) {
  char name[64], sizeName[64];
  if (RenderSlaveMode()) {
    char shared[PATH_MAX];
    const char *folder = NetComposeSharedPath(shared, 0, (int32_t)sizeof shared);
    if (!folder || !*folder)
      return RDRVe_NOTAVAILABLE;
    snprintf(name, sizeof name, "bkt%04d%04d.tmp", (int)row, (int)column);
    snprintf(sizeName, sizeof sizeName, "bktSize%04d%04d.tmp", (int)s->bucketWidth, (int)s->bucketHeight);
    if (FilePathCompose(data, name, folder) < 0 || FilePathCompose(size, sizeName, folder) < 0)
      return RDRVe_NOTAVAILABLE;
    return 0;
  }
  char folder[RENDER_BUCKET_DIR_BYTES];
  RenderBucketDirBySlot(gRSrv.storeIndex, folder);
  RenderBucketFileName(name, sizeof name, s->renderFlags, s->runtimeI2[0], gRSrv.storeIndex, gRSrv.activePass,
                       row, column);
  snprintf(sizeName, sizeof sizeName, "bktSize%04d%04d%04d%04d.tmp", (int)gRSrv.storeIndex,
           (int)gRSrv.activePass, (int)s->bucketWidth, (int)s->bucketHeight);
  const char *top = RenderBucketDir();
  if (FilePathCompose(data, name, folder) < 0 || FilePathCompose(size, sizeName, top ? top : "") < 0)
    return RDRVe_NOTAVAILABLE;
  return 0;
}

/* Creates the empty size file: 1, or 0 when it cannot be made. */
static int32_t TouchSizeFile(const char *path) {
  FILE *f = fopen(path, "wb");
  if (!f)
    return 0;
  return fclose(f) == 0;
}

StrmWrite *BucketFileOpenWrite(int32_t row, int32_t column, const RenderSettings *settings) {
  char data[PATH_MAX], size[PATH_MAX];
  if (!settings || KX_FAILED(BucketFilePaths(settings, row, column, data, size)))
    return NULL;
  TouchSizeFile(size);
  return FileStrmWriteOpen(data);
}

/* ---- The writer ----------------------------------------------------------------------------- */

/* 1 when output o's pixels are divided by the weight plane (filters 3 and 4). */
static inline int32_t Normalised(const RenderSettings *s, const RenderOutput *o) {
  return (s->filter == 3 || s->filter == 4) && !o->unfiltered;
}

/* The shown output's pixels of the rectangle into the progress image. */
static void ShowBucket(XObject job, const Bucket *bucket) {
  const RenderSettings *s = bucket->settings;
  const int32_t shown = gRSrv.progressOutput;
  if (!gRSrv.progressImage || RenderSlaveMode() || shown < 0 || shown >= s->outputCount)
    return;
  const RenderOutput *o = &s->outputs[shown];
  const int32_t three = o->components == 3, divide = Normalised(s, o);
  const float scale = 1.0f / (float)(s->framePass + 1);
  float row[3 * ROW_CHUNK];
  for (int32_t y = bucket->y0; y <= bucket->y1; y++)
    for (int32_t xa = bucket->x0; xa <= bucket->x1; xa += ROW_CHUNK) {
      const int32_t n = bucket->x1 - xa + 1 < ROW_CHUNK ? bucket->x1 - xa + 1 : ROW_CHUNK;
      for (int32_t k = 0; k < n; k++) {
        const float *b = BucketBufferAt(bucket, shown, xa + k, y);
        float f = scale;
        if (divide) {
          const float w = *SplatWeightAt(bucket, xa + k, y);
          f = w == 0.0f ? 0.0f : scale / w;
        }
        float *c = row + 3 * k;
        c[0] = b[0] * f, c[1] = (three ? b[1] : b[0]) * f, c[2] = (three ? b[2] : b[0]) * f;
      }
      ProgressImageSetRow(job, xa, y, n, row);
    }
}

/* Writes every output's rows, apron included, to out: 0 or the stream's failure code. */
static KxResult WriteRasters(const Bucket *bucket, StrmWrite *out) {
  const RenderSettings *s = bucket->settings;
  const BucketStore *store = (const BucketStore *)bucket->sampleStore;
  const int32_t outputs = s->outputCount < store->outputs ? s->outputCount : store->outputs;
  uint32_t line[3 * ROW_CHUNK];
  for (int32_t i = 0; i < s->outputCount; i++) {
    const RenderOutput *o = &s->outputs[i];
    const int32_t c = o->components == 3 ? 3 : 1, divide = Normalised(s, o);
    for (int32_t y = bucket->y0 - 1; y <= bucket->y1 + 1; y++)
      for (int32_t xa = bucket->x0 - 1; xa <= bucket->x1 + 1; xa += ROW_CHUNK) {
        const int32_t n = bucket->x1 + 1 - xa + 1 < ROW_CHUNK ? bucket->x1 + 1 - xa + 1 : ROW_CHUNK;
        for (int32_t k = 0; k < n; k++) {
          const int32_t x = xa + k;
          float v[3] = {0, 0, 0};
          if (i < outputs) {
            const float *b = BucketBufferAt(bucket, i, x, y);
            float f = 1.0f;
            if (divide) {
              const int32_t apron = y < bucket->y0 || y > bucket->y1 || x < bucket->x0 || x > bucket->x1;
              const float w = *SplatWeightAt(bucket, x, y);
              f = apron || w == 0.0f ? 0.0f : 1.0f / w;
            }
            for (int32_t ch = 0; ch < c; ch++)
              v[ch] = b[ch] * f;
          }
          memcpy(line + (size_t)k * c, v, (size_t)c * sizeof(float));
        }
        const KxResult rc = out->writeU4(out, line, n * c);
        if (KX_FAILED(rc))
          return rc;
      }
  }
  return out->error ? (KxResult)out->error : 0;
}

/* Closes a write stream inside a frame of its own: 0 or the close's failure code. */
static KxResult CloseWrite(StrmWrite *out) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  out->close(out);
  CkptEnd();
  return 0;
}

/*
** A bucket that could not be written: the job's saving fails with the
** reason, and the code is raised into the bucket's frame, which aborts the
** render with it as the frame's failure code.
*/
static void WriteFailed(KxResult code, const char *path, const char *what, int error) {
  RenderWriteFailed(code, "the bucket file \"%s\" could not be %s (%s)", path, what,
                    error ? strerror(error) : "no reason given");
  CkptRecover(code);
}

/* The memory write-out: the rasters as a read stream in the item's stream slot. */
static void WriteToMemory(const Bucket *bucket, BucketWorkItem *item) {
  BucketDebugLine("BucketWriteToFile writing to memory stream...\n");
  StrmWrite *out = MemStrmWriteCreate(0);
  if (!out)
    CkptRecover(KXe_OUTOFMEMORY);
  const KxResult rc = WriteRasters(bucket, out);
  const uint64_t written = out->size;
  void *block = MemStrmWritePurge(out, NULL);
  CloseWrite(out);
  if (KX_FAILED(rc)) {
    MemStrmFreeBlock(block);
    CkptRecover(rc);
  }
  StrmRead *in = NULL;
  if (CKPT_BEGIN()) {
    MemStrmFreeBlock(block);
    CkptPropagate();
    return;
  }
  in = MemStrmReadCreate(block ? block : "", written, 1);
  CkptEnd();
  MemStrmFreeBlock(block);
  if (!in)
    CkptRecover(KXe_OUTOFMEMORY);
  StrmReadDestroy((StrmRead *)item->stream);
  item->stream = in;
  BucketDebugLine("BucketWriteToFile created read memory stream 0x%X\n", (unsigned)(uintptr_t)in);
}

void BucketWriteToFile(XObject job, Bucket *bucket, BucketWorkItem *item) {
  const RenderSettings *s = bucket->settings;
  BucketDebugLine("BucketWriteToFile x = %d, y = %d\n", (int)bucket->x0, (int)bucket->y1);
  if (s->renderType != 3)
    BucketSplatSamples(bucket);
  ShowBucket(job, bucket);
  if (item && item->memoryStream) {
    WriteToMemory(bucket, item);
    return;
  }
  char path[PATH_MAX] = "", size[PATH_MAX], part[PATH_MAX];
  if (KX_FAILED(BucketFilePaths(s, bucket->row, bucket->column, path, size)))
    WriteFailed(RDRVe_NOTAVAILABLE, path[0] ? path : "(no folder)", "named", 0);
  if (snprintf(part, sizeof part, "%s.part", path) >= (int)sizeof part)
    WriteFailed(RDRVe_NOTAVAILABLE, path, "named", ENAMETOOLONG);
  errno = 0;
  if (!TouchSizeFile(size))
    WriteFailed(RDRVe_NOTAVAILABLE, size, "created", errno);
  errno = 0;
  StrmWrite *out = FileStrmWriteOpen(part);
  if (!out)
    WriteFailed(RDRVe_NOTAVAILABLE, path, "opened for writing", errno);
  errno = 0;
  KxResult rc = WriteRasters(bucket, out);
  const int writeError = errno;
  const KxResult closed = CloseWrite(out);
  if (KX_FAILED(rc) || KX_FAILED(closed)) {
    remove(part);
    WriteFailed(KX_FAILED(rc) ? rc : closed, path, "written", writeError);
  }
  errno = 0;
  if (rename(part, path) != 0) {
    const int error = errno;
    remove(part);
    WriteFailed(RDRVe_NOTAVAILABLE, path, "renamed from its temporary name", error);
  }
}

/* ---- The readers ---------------------------------------------------------------------------- */

void BucketEdgeWeights(const RenderSettings *s, int32_t local, float *edge, float *corner) {
  *edge = *corner = 1.0f;
  if (!s || (s->filter != 1 && s->filter != 2))
    return;
  /* The cells of the pixel pattern's samples. */
  int32_t cells[64], n = 0;
  if (!local) {
    const Bucket *b = gRSrv.workerBucketCount > 0 ? gRSrv.workerBuckets[0] : NULL;
    if (!b || !b->pixelRows || !b->pixelRows[0])
      return;
    const BucketPixel *p = &b->pixelRows[0][0];
    n = b->samplesPerPixel < 64 ? b->samplesPerPixel : 64;
    for (int32_t k = 0; k < n; k++)
      cells[k] = (uint16_t)p->samples[k].subPixelIndex & 4095;
  } else {
    n = s->aaSamples < 1 ? 1 : s->aaSamples > 64 ? 64 : s->aaSamples;
    for (int32_t k = 0; k < n; k++) {
      int32_t cx = 32, cy = 32;
      if (n == 2 || n == 4 || n == 8 || n == 16 || n == 32) {
        GetSubPix(n, k, &cx, &cy);
      } else if (n != 1) {
        float u, v;
        PoissonDiskSample(n - 1 - k, &u, &v);
        cy = (int32_t)(u * 64), cx = (int32_t)(v * 64);
      }
      cx = cx < 0 ? 0 : cx > 63 ? 63 : cx;
      cy = cy < 0 ? 0 : cy > 63 ? 63 : cy;
      cells[k] = cx + 64 * cy;
    }
  }
  double a = 0, c = 0;
  for (int32_t k = 0; k < n; k++) {
    const float *w = s->filterWeights[cells[k]];
    for (int32_t r = 0; r < 3; r++)
      for (int32_t col = 0; col < 5; col++) {
        a += w[5 * r + col];
        if (col < 3)
          c += w[5 * r + col];
      }
  }
  *edge = a != 0 ? (float)(1.0 / a) : 1.0f;
  *corner = c != 0 ? (float)(1.0 / c) : 1.0f;
}

/* The grid cell (row, column) cut to the render region: 0 when it lies outside. */
static int32_t CellRectangle(const RenderSettings *s, int32_t row, int32_t column, int32_t r[4]) {
  const int32_t bw = s->bucketWidth > 0 ? s->bucketWidth : 1, bh = s->bucketHeight > 0 ? s->bucketHeight : 1;
  const int64_t x0 = (int64_t)column * bw, x1 = x0 + bw - 1, y0 = (int64_t)row * bh, y1 = y0 + bh - 1;
  const int32_t *g = s->region;
  if (x1 < g[0] || x0 > g[1] || y1 < g[2] || y0 > g[3])
    return 0;
  r[0] = (int32_t)(x0 > g[0] ? x0 : g[0]);
  r[1] = (int32_t)(x1 < g[1] ? x1 : g[1]);
  r[2] = (int32_t)(y0 > g[2] ? y0 : g[2]);
  r[3] = (int32_t)(y1 < g[3] ? y1 : g[3]);
  return 1;
}

/* The n pixels of line (output i, c components) from column xa of row y into the frame and progress image. */
static void ReadPixels(XObject job, const RenderSettings *s, int32_t i, int32_t c, const uint32_t *line, int32_t xa,
                       int32_t n, int32_t y, const int32_t r[4], int32_t toFrame, float edge, float corner,
                       int64_t *pixels) {
  const int32_t *g = s->region;
  const int32_t shown = gRSrv.progressImage ? gRSrv.progressOutput : -1;
  for (int32_t k = 0; k < n; k++) {
    const int32_t x = xa + k;
    float v[3];
    memcpy(v, line + (size_t)k * c, (size_t)c * sizeof(float));
    if (toFrame && x >= g[0] && x <= g[1] && y >= g[2] && y <= g[3]) {
      float *p = BucketFramePixel(i, x, y);
      if (p)
        for (int32_t ch = 0; ch < c; ch++)
          p[ch] += v[ch];
    }
    if (x < r[0] || x > r[1] || y < r[2] || y > r[3])
      continue;
    if (i == 0)
      (*pixels)++;
    if (i == shown && x < s->width && y < s->height && x >= 0 && y >= 0) {
      const int32_t onX = x == r[0] || x == r[1], onY = y == r[2] || y == r[3];
      const float f = onX && onY ? corner : (onX || onY) ? edge : 1.0f;
      float colour[3] = {v[0] * f, (c == 3 ? v[1] : v[0]) * f, (c == 3 ? v[2] : v[0]) * f};
      ProgressImageSetPixel(job, x, y, colour);
    }
  }
}

/*
** Reads a bucket's rasters from in: into the frame buffer (toFrame) and the
** shown output into the progress image.  1, or 0 when the stream does not
** hold exactly the rasters of the rectangle (a truncated file, or one
** written for other outputs or another bucket size): then nothing is read
** or added, so a refused bucket leaves no part of itself in the frame.
*/
static int32_t ReadRasters(XObject job, const RenderSettings *s, StrmRead *in, const int32_t r[4],
                           int32_t toFrame, float edge, float corner) {
  uint64_t floats = 0;
  for (int32_t i = 0; i < s->outputCount; i++)
    floats += s->outputs[i].components == 3 ? 3 : 1;
  if (in->left != floats * (uint64_t)(r[1] - r[0] + 3) * (uint64_t)(r[3] - r[2] + 3) * sizeof(float))
    return 0;
  int64_t pixels = 0;
  int32_t ok = 1;
  for (int32_t i = 0; ok && i < s->outputCount; i++) {
    const RenderOutput *o = &s->outputs[i];
    const int32_t c = o->components == 3 ? 3 : 1;
    uint32_t line[3 * ROW_CHUNK];
    for (int32_t y = r[2] - 1; ok && y <= r[3] + 1; y++)
      for (int32_t xa = r[0] - 1; ok && xa <= r[1] + 1; xa += ROW_CHUNK) {
        const int32_t n = r[1] + 1 - xa + 1 < ROW_CHUNK ? r[1] + 1 - xa + 1 : ROW_CHUNK;
        const int32_t got = (int32_t)in->readU4(in, line, n * c) / c;
        ok = got == n;
        ReadPixels(job, s, i, c, line, xa, got, y, r, toFrame, edge, corner, &pixels);
      }
  }
  if (pixels && (toFrame || job))
    __atomic_add_fetch(&gRSrv.pixelCounter, pixels, __ATOMIC_RELAXED);
  return ok;
}

/* A reader's message: through the render trace print and, when there is one, to the render log entry. */
static void ReaderMessage(const char *trace, const char *log, const char *path) {
  RenderTracePrintf(trace, path);
  if (gRSrv.renderLog) {
    char text[600];
    snprintf(text, sizeof text, log, path);
    LogSubMessageSimple(gRSrv.renderLog, 2, text);
  }
}

int32_t BucketReadToFrame(XObject job, int32_t row, int32_t column, StrmRead *stream) {
  const RenderSettings *s = gRSrv.settings;
  BucketDebugLine("BucketReadToFrame row %d, col %d\n", (int)row, (int)column);
  char path[PATH_MAX] = "";
  StrmRead *in = stream;
  if (!in) {
    char name[32];
    const char *folder = NetCachePath(NULL);
    snprintf(name, sizeof name, "bkt%04d%04d.tmp", (int)row, (int)column);
    if (!folder || FilePathCompose(path, name, folder) < 0 || !(in = FileStrmReadOpen(path, NULL))) {
      ReaderMessage("\nListener: Unable to open file %s", "Unable to open file %.511s", path[0] ? path : name);
      return 0;
    }
  }
  int32_t ok = 1, r[4];
  if (s && CellRectangle(s, row, column, r)) {
    float edge, corner;
    BucketEdgeWeights(s, 0, &edge, &corner);
    ok = ReadRasters(job, s, in, r, 1, edge, corner);
  }
  BucketDebugLine("BucketReadToFrame destroying stream 0x%X\n", (unsigned)(uintptr_t)in);
  StrmReadDestroy(in);
  if (!stream) {
    remove(path);
    if (!ok)
      ReaderMessage("\nBucketReadToFrame: Problem reading file %s", "Problem reading file %s", path);
  }
  BucketRedrawOutlines(job);
  BucketDebugLine("BucketReadToFrame back from MTLeaveMutex\n");
  return ok;
}

/* Copies the file from to to (overwriting): 1, or 0 when either cannot be opened or written. */
static int32_t CopyFile(const char *from, const char *to) {
  FILE *a = fopen(from, "rb");
  if (!a)
    return 0;
  FILE *b = fopen(to, "wb");
  if (!b) {
    fclose(a);
    return 0;
  }
  char buffer[65536];
  size_t n;
  int32_t ok = 1;
  while ((n = fread(buffer, 1, sizeof buffer, a)) > 0)
    if (fwrite(buffer, 1, n, b) != n) {
      ok = 0;
      break;
    }
  ok &= !ferror(a);
  fclose(a);
  ok &= fclose(b) == 0;
  return ok;
}

int32_t BucketReadFromFile(XObject job, const RenderSettings *s, int32_t row, int32_t column, int32_t local,
                           StrmRead *stream) {
  BucketDebugLine("BucketReadFromFile row %d, col %d\n", (int)row, (int)column);
  char path[PATH_MAX] = "";
  StrmRead *in = stream;
  if (!in && s) {
    char name[64], folder[RENDER_BUCKET_DIR_BYTES];
    RenderBucketFileName(name, sizeof name, s->renderFlags, s->runtimeI2[0], gRSrv.storeIndex, gRSrv.activePass,
                         row, column);
    int32_t named;
    if (local) {
      RenderBucketDirBySlot(gRSrv.storeIndex, folder);
      named = FilePathCompose(path, name, folder) >= 0;
    } else {
      char source[PATH_MAX], remote[32];
      const char *cache = NetCachePath(NULL);
      const char *top = RenderBucketDir();
      snprintf(remote, sizeof remote, "bkt%04d%04d.tmp", (int)row, (int)column);
      named = cache && top && FilePathCompose(source, remote, cache) >= 0 && FilePathCompose(path, name, top) >= 0;
      if (named && CopyFile(source, path))
        remove(source);
    }
    if (named)
      in = FileStrmReadOpen(path, NULL);
  }
  if (!in) {
    ReaderMessage("\nBucketReadFromFile: Unable to open file %s", "Unable to open file %s", path);
    return 0;
  }
  int32_t ok = 1, r[4];
  if (s && CellRectangle(s, row, column, r)) {
    float edge, corner;
    BucketEdgeWeights(s, local, &edge, &corner);
    ok = ReadRasters(job, s, in, r, 0, edge, corner);
  }
  StrmReadDestroy(in);
  if (!ok && !stream) {
    remove(path);
    ReaderMessage("\nBucketReadFromFile: Problem reading file %s", "Problem reading file %s", path);
  }
  BucketRedrawOutlines(job);
  BucketDebugLine("BucketReadFromFile returning with error: %d\n", ok ? 0 : 1);
  return ok;
}
