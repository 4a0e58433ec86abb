/*
** The frame state: creating and clearing the frame buffer of a frame, the
** progress image with the outlines of the buckets in flight, the temporary
** files of a frame, and the small operations: the channel count of an
** output type, messages posted to the job and fixed-width text fields of
** stored frame files (frame numbers become times through the foundation's
** FrameToTime).
*/
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/opalfile.h>
#include <talmor/rndr.h>

#include "orvan/renderjob.h"
#include "orvan/stubs.h"
#include "rsrv/rsrvint.h"

#define RSRVe_NOTHINGCOPIED ((KxResult)0x8000001cu)
#define PROGRESS_COLOUR 4100 /* the display colour of a bucket outline */

/* ---- Creating a frame buffer ------------------------------------------------------------------- */

/* Clean-ups in the shape of kind-1 actions. */
static void ReleaseObject(void *object) { XObjectRelease((XObject)object); }
static void DestroyFrameBuffer(void *fb) { XFrameBufferDestroy((XFrameBuffer *)fb); }
static void ClearOutputTable(void) { memset(gRSrv.outputBuffers, 0, sizeof gRSrv.outputBuffers); }

/*
** A work array of rows rows of rowBytes zero bytes.  The sizes are stored
** before the rows are had, so a raise part way leaves an array that
** RenderSettingsFreeState frees.
*/
static void AllocWorkArray(RenderWorkArray *a, size_t rows, size_t rowBytes) {
  a->row = (void **)StdAlloc(rows * sizeof(void *));
  a->rows = rows;
  a->rowBytes = rowBytes;
  for (size_t r = 0; r < rows; r++)
    a->row[r] = StdAlloc(rowBytes);
}

int32_t FrameBufferCreate(XObject job, RenderSettings *settings, int32_t storeIndex,
                          int32_t passIndex, int32_t wordA, int32_t wordB, int32_t noWorkMaps,
                          XFrameBuffer **out) {
  (void)job;
  RSrv_Trace("FrameBufferCreate enter\n");
  if (out)
    *out = NULL;
  ClearOutputTable();
  if (!settings || !out || settings->width < 1 || settings->height < 1)
    CkptRecover(KXe_BADARG);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  RSrv_Trace("FrameBufferCreate calling XFrameBufferCreate rs = %X\n",
             (unsigned)(uintptr_t)settings);
  XFrameBuffer *fb = XFrameBufferCreate(settings, (uint32_t)settings->width,
                                        (uint32_t)settings->height, storeIndex, passIndex, wordA,
                                        wordB);
  if (!fb)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, DestroyFrameBuffer, fb);
  XObject fbx = XFrameBufferToExport(fb);
  CkptArm1(0, ReleaseObject, fbx);
  const int32_t outputs = settings->outputCount < 0 ? 0
                          : settings->outputCount > RENDER_MAX_OUTPUTS ? RENDER_MAX_OUTPUTS
                                                                       : settings->outputCount;
  RSrv_Trace("FrameBufferCreate Allocate for frameRS->nOuts = %d\n", outputs);
  const int32_t onDisk = (settings->renderFlags & RENDERf_BKT_WRITE) != 0;
  CkptArm0(0, ClearOutputTable); /* no entry outlives a frame buffer that failed */
  for (int32_t i = 0; i < outputs; i++) {
    const RenderOutput *o = &settings->outputs[i];
    /* An output without pixels has no buffer server: it gets no buffer. */
    if (!OutputTypeChannels(o->type))
      continue;
    gRSrv.outputBuffers[i] = BufferAllocate(fb, RenderEffectFromType(o->type), o->item,
                                            o->process.identity, o->name,
                                            o->process.unnamed, onDisk);
  }
  RSrv_Trace("FrameBufferCreate: XObjectRelease (fbx)\n");
  if (!noWorkMaps) {
    RenderSettingsFreeState(settings);
    RSrv_Trace("FrameBufferCreate: frameRS->resY = %d\n", settings->height);
    AllocWorkArray(&settings->imageBytes, (size_t)settings->height, (size_t)settings->width);
    if (settings->renderType == 3)
      AllocWorkArray(&settings->imageWork, (size_t)settings->height,
                     (size_t)settings->width * sizeof(float));
    const size_t bw = settings->bucketWidth > 0 ? (size_t)settings->bucketWidth : 0;
    const size_t bh = settings->bucketHeight > 0 ? (size_t)settings->bucketHeight : 0;
    AllocWorkArray(&settings->bucketWork, bh + 2, (bw + 2) * sizeof(float));
    gRSrv.frameCentre[0] = (float)settings->width * 0.5f;
    gRSrv.frameCentre[1] = (float)settings->height * 0.5f;
  }
  CkptEnd();
  XObjectRelease(fbx);
  gRSrv.frameBufferDirty = 0;
  *out = fb;
  RSrv_Trace("FrameBufferCreate exit\n");
  return 1;
}

/* ---- Clearing ---------------------------------------------------------------------------------- */

/* The rectangle x0 ... x1, y0 ... y1 (inclusive) clipped to the frame; 0 when empty. */
static int32_t ClipToFrame(const RenderSettings *s, const int32_t in[4], int32_t r[4]) {
  r[0] = in[0] < 0 ? 0 : in[0];
  r[1] = in[1] >= s->width ? s->width - 1 : in[1];
  r[2] = in[2] < 0 ? 0 : in[2];
  r[3] = in[3] >= s->height ? s->height - 1 : in[3];
  return r[0] <= r[1] && r[2] <= r[3];
}

/* Zeroes the columns r[0] ... r[1] of the rows r[2] ... r[3] of a work array
   whose rows hold cells of size bytes. */
static void ClearWorkRect(const RenderWorkArray *a, const int32_t r[4], size_t size) {
  const size_t cells = a->rowBytes / size;
  if (!a->row || cells == 0)
    return;
  for (int32_t y = r[2]; y <= r[3] && (size_t)y < a->rows; y++) {
    if (!a->row[y])
      continue;
    const size_t x1 = (size_t)r[1] < cells ? (size_t)r[1] : cells - 1;
    if ((size_t)r[0] <= x1)
      memset((uint8_t *)a->row[y] + (size_t)r[0] * size, 0, (x1 - (size_t)r[0] + 1) * size);
  }
}

void FrameBufferClear(RenderSettings *settings, int32_t regionOnly) {
  if (!settings)
    return;
  int32_t r[4];
  const int32_t inRegion = ClipToFrame(settings, settings->region, r);
  if (inRegion) {
    ClearWorkRect(&settings->imageBytes, r, 1);
    /* A path-traced pixel blends each bucket's mean into the frame by the samples it
       already holds: the count restarts with the pixels, also where the buffer goes on
       (the right eye of a stereo frame continues the left eye's, on a side of its own). */
    ClearWorkRect(&settings->imageWork, r, sizeof(float));
  }
  if (settings->renderFlags & RENDERf_BKT_WRITE)
    return;
  if (!regionOnly) {
    const int32_t whole[4] = {0, settings->width - 1, 0, settings->height - 1};
    memcpy(r, whole, sizeof r);
  } else if (!inRegion) {
    return;
  }
  const int32_t outputs = settings->outputCount < RENDER_MAX_OUTPUTS ? settings->outputCount
                                                                     : RENDER_MAX_OUTPUTS;
  for (int32_t i = 0; i < outputs; i++) {
    XObject rb = gRSrv.outputBuffers[i];
    if (!rb)
      continue;
    RenderBufferClearRect(rb, r[0], r[1], r[2], r[3]);
  }
}

/* ---- The progress image ------------------------------------------------------------------------ */

static void NotifyProgress(XObject job) {
  if (job && !(gRSrv.jobFlags & RSRV_JOB_NOPROGRESSIMAGE))
    ((const RenderJobMethods *)(const void *)job->methods)->ProgressImageChanged(job);
  gRSrv.progressChanged = 1;
}

static void UnlockProgress(void) { MTLockUnlock(gRSrv.progressLock); }

/* RSrv_DrawOutline: see rsrvint.h. */
void RSrv_DrawOutline(const int32_t bounds[4], int32_t exchange) {
  int32_t red = 0, green = 0, blue = 0;
  DispColorRGB(PROGRESS_COLOUR, &red, &green, &blue);
  float colour[3] = {powf((float)red * 0.003921568859368563f, 2.2f),
                     powf((float)green * 0.003921568859368563f, 2.2f),
                     powf((float)blue * 0.003921568859368563f, 2.2f)};
  if (exchange) {
    const float t = colour[0];
    colour[0] = colour[2];
    colour[2] = t;
  }
  const int32_t w = gRSrv.progressWidth, h = gRSrv.progressHeight;
  if (w < 1 || h < 1)
    return;
  const float scale = gRSrv.progressScale;
  int32_t b[4];
  for (int32_t k = 0; k < 4; k++) {
    b[k] = (int32_t)((float)bounds[k] * scale);
    const int32_t limit = (k & 1 ? h : w) - 1;
    b[k] = b[k] < 0 ? 0 : b[k] > limit ? limit : b[k];
  }
  const int32_t left = b[0], top = b[1], right = b[2], bottom = b[3];
  XObject writable = ImageToWritable(gRSrv.progressImage);
  CkptArm1(1, ReleaseObject, writable);
  for (int32_t x = left; x <= right; x++) {
    ImageSetPixel(writable, (uint32_t)x, (uint32_t)top, IMAGE_RGBFP, colour);
    ImageSetPixel(writable, (uint32_t)x, (uint32_t)bottom, IMAGE_RGBFP, colour);
  }
  for (int32_t y = top + 1; y < bottom; y++) {
    ImageSetPixel(writable, (uint32_t)left, (uint32_t)y, IMAGE_RGBFP, colour);
    ImageSetPixel(writable, (uint32_t)right, (uint32_t)y, IMAGE_RGBFP, colour);
  }
}

static void UnlockBuckets(void) { MTLockUnlock(gRSrv.bucketLock); }

/* The progress output into the progress image, under the bucket work lock. */
static void CopyProgress(XFrameBuffer *fb, XObject job) {
  MTLockLock(gRSrv.bucketLock);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm0(1, UnlockBuckets);
  BufferCopyToImage(fb, job, gRSrv.progressOutput, gRSrv.storeIndex, gRSrv.activePass,
                    gRSrv.progressImage, IMAGE_RGBFP, gRSrv.progressX, gRSrv.progressY,
                    gRSrv.progressScale, NULL, RPROCf_DEFAULT);
  CkptEnd();
}

/*
** The outline of a bucket being rendered, drawn under the progress image
** lock when there still is a progress image and the bucket meets the
** region.  A raise unlocks and passes on.
*/
static void OutlineBucket(Bucket *bucket, const RSrvBucketRecord *record) {
  const int32_t meets = BucketInitRegion(bucket, record->row, record->column);
  MTLockLock(gRSrv.progressLock);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm0(1, UnlockProgress);
  if (gRSrv.progressImage && meets) {
    const int32_t bounds[4] = {bucket->x0, bucket->y0, bucket->x1, bucket->y1};
    RSrv_DrawOutline(bounds, record->worker[1] != 0);
  }
  CkptEnd();
}

KxResult RendProg_UpdateProgressFrame(XObject job) {
  RSrv_Trace("RendProg_UpdateProgressFrame enter\n");
  if (RenderSlaveMode() || !gRSrv.progressImage) {
    RSrv_Trace("RendProg_UpdateProgressFrame exit (slave or !progImg)\n");
    return RSRVe_NOTHINGCOPIED;
  }
  XFrameBuffer *fb = gRSrv.frameBuffer;
  if (!fb) {
    RSrv_Trace("RendProg_UpdateProgressFrame exit (fb is NULL)\n");
    return RSRVe_NOTHINGCOPIED;
  }
  ResetBufferImageTree(fb, gRSrv.progressOutput);
  CopyProgress(fb, job);
  NotifyProgress(job);
  RenderSettings *settings = gRSrv.settings;
  if (!gRSrv.buckets || !settings) {
    /* Without a list of its own the buckets in flight are the frame pass's work items. */
    if (settings && !gRSrv.buckets)
      BucketRedrawOutlines(job);
    RSrv_Trace("RendProg_UpdateProgressFrame exit (success)\n");
    return 0;
  }
  Bucket *bucket = (Bucket *)StdAlloc(sizeof(Bucket));
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm2PS(1, StdFreeArm, bucket, sizeof(Bucket));
  bucket->settings = settings;
  for (const RSrvBucketRecord *record = gRSrv.buckets; record < gRSrv.buckets + gRSrv.bucketCount;
       record++) {
    if (record->state != RSRV_BUCKET_RENDERING)
      continue;
    OutlineBucket(bucket, record);
    NotifyProgress(job);
  }
  CkptEnd();
  RSrv_Trace("RendProg_UpdateProgressFrame exit (success)\n");
  return 0;
}

/* ---- Temporary files --------------------------------------------------------------------------- */

/* Deletes the file name of folder. */
static void DeleteIn(const char *folder, const char *name) {
  char path[PATH_MAX];
  if (FilePathCompose(path, name, folder) >= 0)
    FileDelete(path);
}

void RenderTempFilesDelete(void) {
  const RenderSettings *s = gRSrv.settings;
  const char *folder = RenderBucketDir();
  if (s && (s->renderFlags & RENDERf_BKT_WRITE)) {
    /* The folder of the stored-frame index is a child of the bucket folder
       only with nested bucket files; the bucket folder itself stays. */
    if (RenderWithNestedBucketFilesIsEnabled()) {
      char slot[RENDER_BUCKET_DIR_BYTES];
      RenderBucketDirBySlot(gRSrv.storeIndex, slot);
      struct stat st;
      if (lstat(slot, &st) == 0 && S_ISDIR(st.st_mode))
        DirDelete(slot);
    }
    /* A network slave's size file names only the bucket size and lies in
       the shared folder of network slot 0, when the network layer gives
       one; nothing of the local bucket folder is its. */
    char name[64];
    if (!RenderSlaveMode()) {
      snprintf(name, sizeof name, "bktSize%04d%04d%04d%04d.tmp", (int)gRSrv.storeIndex,
               (int)gRSrv.activePass, (int)s->bucketWidth, (int)s->bucketHeight);
      DeleteIn(folder, name);
    } else {
      char shared[PATH_MAX];
      const char *dir = NetComposeSharedPath(shared, 0, (int32_t)sizeof shared);
      snprintf(name, sizeof name, "bktSize%04d%04d.tmp", (int)s->bucketWidth, (int)s->bucketHeight);
      if (dir && *dir)
        DeleteIn(dir, name);
    }
  }
  /* The pre-pass's levels 1 to 6 write the spacings 1 to 32, every row below the highest
     row written. */
  static const int32_t kSpacings[] = {1, 2, 4, 8, 16, 32};
  for (int32_t n = 0; n < gRSrv.prepassFiles; n++)
    for (int32_t spacing : kSpacings) {
      char name[32];
      snprintf(name, sizeof name, "icpf%02d_%05d.tmp", (int)spacing, (int)n);
      DeleteIn(folder, name);
    }
  gRSrv.prepassFiles = 0;
}

/* ---- Test hooks -------------------------------------------------------------------------------- */

void RSrvSetFrameStateForTest(RenderSettings *settings, XFrameBuffer *fb, Image progress,
                              double scale, int32_t offsetX, int32_t offsetY,
                              RSrvBucketRecord *buckets, int32_t count, uint32_t jobFlags) {
  gRSrv.settings = settings;
  gRSrv.frameBuffer = fb;
  gRSrv.progressImage = progress;
  gRSrv.progressWidth = progress ? ImageWidth(progress) : 0;
  gRSrv.progressHeight = progress ? ImageHeight(progress) : 0;
  gRSrv.progressScale = (float)scale;
  gRSrv.progressX = offsetX;
  gRSrv.progressY = offsetY;
  gRSrv.buckets = buckets;
  gRSrv.bucketCount = buckets ? count : 0;
  gRSrv.jobFlags = jobFlags;
  gRSrv.progressChanged = 0;
}

int32_t RSrvProgressChangedForTest(void) { return gRSrv.progressChanged; }
void RSrvSetTempStateForTest(int32_t storeIndex, int32_t pass, int32_t prepassFiles) {
  gRSrv.storeIndex = storeIndex;
  gRSrv.activePass = pass;
  gRSrv.prepassFiles = prepassFiles;
}
void RSrvSetMovieForTest(XObject movie, int32_t rate) {
  gRSrv.movie = movie;
  gRSrv.movieRate = rate;
  gRSrv.movieStarted = 0;
}
const RenderSettings *RSrvSettingsForTest(void) { return gRSrv.settings; }
XObject RSrvMovieForTest(int32_t *started) {
  if (started)
    *started = gRSrv.movieStarted;
  return gRSrv.movie;
}
void RSrvSetOutputFormatForTest(const char *format) { gRSrv.outputFormat = format; }
XFrameBuffer *RSrvFrameBufferForTest(void) { return gRSrv.frameBuffer; }
XObject RSrvOutputBufferForTest(int32_t index) {
  return index >= 0 && index < RENDER_MAX_OUTPUTS ? gRSrv.outputBuffers[index] : NULL;
}

int32_t OutputTypeChannels(int32_t type) {
  switch (type) {
  case 1: case 11: case 13: case 14: case 15: case 17: case 30: case 31: case 33:
  case 44: case 45: case 47: case 49: case 50: case 52: case 53: case 54: case 55:
    return 1;
  case 19:
    return 0;
  default:
    return type >= 0 && type <= 58 ? 3 : 0;
  }
}

void RenderJobPostMessage(XObject job, const char *name, const char *text) {
  if (!job || RSrv_IsSlave())
    return;
  ((const RenderJobMethods *)(const void *)job->methods)->SetStatus(job, name, text);
}

KxResult WriteFixedText(StrmWrite *s, const char *text, int32_t width) {
  if (!s || width <= 0)
    return KXe_BADARG;
  static const char kZeros[64] = {0};
  size_t length = text ? strlen(text) : 0;
  /* A text as long as the field or longer keeps width - 1 letters and its
  ** zero, so the field keeps its width. */
  if (length > (size_t)width - 1)
    length = (size_t)width - 1;
  KxResult rc = length ? s->write(s, text, (int32_t)length) : 0;
  for (int32_t left = width - (int32_t)length; KX_SUCCEEDED(rc) && left > 0;) {
    int32_t n = left < (int32_t)sizeof kZeros ? left : (int32_t)sizeof kZeros;
    rc = s->write(s, kZeros, n);
    left -= n;
  }
  return KX_FAILED(rc) ? rc : 0;
}
