/*
** Buffer to image: one render output of a frame buffer copied into an
** image, seen from an origin at a zoom, post-processed and, for the shaded
** colour, with bloom.
**
** BufferCopyRegionToImage works at one tile level: it lists the tiles
** that cover the visible part of the image, computes the bloom grid once at
** half the image's resolution, and runs the tile worker on one job per
** tile (a worker pool made for the copy when more than one processor is
** used).  BufferCopyToImage plans the level for a zoom and resamples
** through an intermediate image where the zoom is not a power of two.
**
** Everything allocated lives for one call and is an armed release, so a
** raise leaves nothing behind.  Tile readers hold their tile while they
** read it.
*/
#include <math.h>
#include <string.h>

#include <atomic>

#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/mt.h>
#include <brevik/umath.h>
#include <brevik/workq.h>
#include <brevik/xcom.h>

#include "talmor/rndjob.h"

#include "rndjob/rndjobint.h"

#define COPY_BLOOM_FLAG 0x00000008u /* flag bit 3 of the process record: bloom allowed */
#define READVIEW_SLOT_PROCESS 4

/* The last plan of BufferCopyToImage (test hook). */
static std::atomic<int32_t> gPlanLevel, gPlanWidth, gPlanHeight;

void BufferCopyTestLastPlan(int32_t *level, int32_t *intermediateWidth, int32_t *intermediateHeight) {
  *level = gPlanLevel.load();
  *intermediateWidth = gPlanWidth.load();
  *intermediateHeight = gPlanHeight.load();
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

static void *Allocated(size_t bytes) {
  void *p = StdAlloc(bytes + 1);
  CkptArm2PS(1, FreeHeap, p, bytes + 1);
  memset(p, 0, bytes);
  return p;
}

static int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

/* ---- Bloom ---------------------------------------------------------------------------- */

/* One hold of a tile dropped again under its tree's lock. */
static void DropTile(void *buffer, void *held) {
  Buffer *b = (Buffer *)buffer;
  RenderTile *tile = (RenderTile *)held;
  BT *tree = XCOM_METHOD(b->renderBuffer, RENDERBUFFER_SLOT_TILETREE, BT *(*)(XObject))(b->renderBuffer);
  BufferMarkTile(tree, tile->key[0], tile->key[1], tile->key[2], tile->key[3], 0);
}

struct CopyPlan {
  XFrameBuffer *fb;
  Buffer *buffer;
  int32_t output, slot, pass, level, shift, scale, x, y;
  int32_t ix0, ix1, iy0, iy1; /* the visible rectangle in image pixels */
  uint32_t tx0, tx1, ty0, ty1;
};

/* The tile's rectangle in image pixels cut to the visible rectangle; 0 when empty. */
static int TileRect(const CopyPlan *c, uint32_t tx, uint32_t ty, int32_t r[4]) {
  const int32_t span = RENDER_TILE_SIZE * c->scale;
  FrameToImagePoint(c->x, c->y, c->shift, &r[0], &r[2], (int32_t)tx * span, (int32_t)ty * span);
  FrameToImagePoint(c->x, c->y, c->shift, &r[1], &r[3], (int32_t)(tx + 1) * span,
                    (int32_t)(ty + 1) * span);
  r[0] = Clamp(r[0], c->ix0, c->ix1);
  r[1] = Clamp(r[1], c->ix0, c->ix1);
  r[2] = Clamp(r[2], c->iy0, c->iy1);
  r[3] = Clamp(r[3], c->iy0, c->iy1);
  return r[0] < r[1] && r[2] < r[3];
}

/* The bright pass of one held tile over its rectangle r; the hold is dropped on every path. */
static void BrightPass(const CopyPlan *c, RenderTile *tile, uint32_t tx, uint32_t ty,
                       const int32_t r[4], float T, float *grid, size_t stride) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm2(1, DropTile, c->buffer, tile);
      const int32_t first[2] = {(int32_t)tx * RENDER_TILE_SIZE, (int32_t)ty * RENDER_TILE_SIZE};
      for (int32_t j = r[2]; j < r[3]; j++)
        for (int32_t i = r[0]; i < r[1]; i++) {
          int32_t u, v;
          ImageToFramePoint(c->x, c->y, c->shift, &u, &v, i, j);
          int32_t lx, ly;
          if (c->level > 0) {
            lx = Clamp(u / c->scale - first[0], 0, 255);
            ly = Clamp(v / c->scale - first[1], 0, 255);
          } else {
            lx = u - first[0] < 0 ? 0 : u - first[0];
            ly = v - first[1] < 0 ? 0 : v - first[1];
          }
          float px[3] = {0, 0, 0};
          BufferTilePixel(tile, c->buffer->renderBuffer, lx, ly, IMAGE_RGBFP, px);
          float *cell = grid + (size_t)(j / 2) * stride + 3 * (size_t)(i / 2);
          for (int ch = 0; ch < 3; ch++)
            if (px[ch] > T)
              cell[ch] += (px[ch] - T) * 0.25f;
        }
  CkptEnd();
}

/*
** Every non-zero cell of from spread over its column (vertical) or row
** into to, cell at distance d weighted k[d] (R + 1 weights).
*/
static void Spread(const float *from, float *to, int32_t rows, int32_t cols, const float *k,
                   int32_t R, int vertical) {
  const size_t stride = 3 * (size_t)cols;
  for (int32_t r = 0; r < rows; r++)
    for (int32_t col = 0; col < cols; col++) {
      const float *g = from + (size_t)r * stride + 3 * (size_t)col;
      if (g[0] == 0 && g[1] == 0 && g[2] == 0)
        continue;
      const int32_t at = vertical ? r : col, last = vertical ? rows - 1 : cols - 1;
      for (int32_t d = at - R < 0 ? 0 : at - R; d <= at + R && d <= last; d++) {
        float *t = to + (vertical ? (size_t)d * stride + 3 * (size_t)col : (size_t)r * stride + 3 * (size_t)d);
        const float w = k[d > at ? d - at : at - d];
        for (int ch = 0; ch < 3; ch++)
          t[ch] += g[ch] * w;
      }
    }
}

/*
** The bright pass of every tile plus its separable blur, into grid (rows x
** columns cells of three floats); scratch is a grid of the same shape.
*/
static void BloomGrid(const CopyPlan *c, const RenderProcess *p, float T, float *grid,
                      float *scratch, int32_t rows, int32_t cols) {
  int32_t R = Dnint((double)(rows > cols ? rows : cols) * (double)p->bloomRadius);
  R = Clamp(R, 1, 1023);
  float *k = (float *)Allocated(sizeof(float) * (size_t)(R + 1));
  float sum = 0;
  for (int32_t i = 0; i <= R; i++) {
    const float q = (float)i / (float)R;
    k[i] = FastPow(2.0f, -8.0f * q * q) - 1.0f / 256.0f;
    sum += i ? 2 * k[i] : k[i];
  }
  for (int32_t i = 0; i <= R; i++)
    k[i] /= sum;
  for (uint32_t ty = c->ty0; ty <= c->ty1; ty++)
    for (uint32_t tx = c->tx0; tx <= c->tx1; tx++) {
      int32_t r[4];
      if (!TileRect(c, tx, ty, r))
        continue;
      RenderTile *tile = NULL;
      if (BufferLoadTile(c->fb, NULL, c->output, c->slot, c->pass, c->level, (int32_t)tx,
                         (int32_t)ty, &tile, 1) != 0 ||
          !tile)
        continue;
      BrightPass(c, tile, tx, ty, r, T, grid, 3 * (size_t)cols);
    }
  Spread(grid, scratch, rows, cols, k, R, 1);
  Spread(scratch, grid, rows, cols, k, R, 0);
}

/* ---- Tile jobs ------------------------------------------------------------------------ */

/* What the workers of one copy share: the first failure code of any job. */
struct CopyRun {
  std::atomic<int32_t> failure;
};

static void NoteFailure(CopyRun *run, KxResult code) {
  int32_t none = 0;
  if (code < 0)
    run->failure.compare_exchange_strong(none, code);
}

static void TileItem(RWorker, void *item, intptr_t *, void *data) {
  NoteFailure((CopyRun *)data, BufferTileWork((RegionTileJob *)item));
}

static void DestroyQueue(void *queue) { RWorkerDestroy((RWorker)queue); }
static void EndBatchArm(void *queue) { RWorkerBatchAddWorkEnd((RWorker)queue); }

/* Runs every job: on the calling thread (stopping at the first failure) or on a pool. */
static KxResult RunJobs(RegionTileJob *jobs, int32_t count) {
  int32_t workers = ImageProcessWorkers() > 0 ? ImageProcessWorkers() : MTSysNumProcessors();
  if (workers <= 1 || count < 2) {
    for (int32_t i = 0; i < count; i++) {
      const KxResult code = BufferTileWork(&jobs[i]);
      if (code < 0)
        return code;
    }
    return 0;
  }
  CopyRun *run = (CopyRun *)Allocated(sizeof(CopyRun));
  run->failure.store(0);
  RWorker queue = RWorkerCreate(run, TileItem, NULL);
  CkptArm1(1, DestroyQueue, queue);
  RWorkerBatchAddWorkBegin(queue);
  CkptArm1(0, EndBatchArm, queue);
  for (int32_t i = 0; i < count; i++)
    RWorkerBatchAddWork(queue, &jobs[i]);
  RWorkerBatchAddWorkEnd(queue);
  RWorkerProcessWork(queue, workers);
  return run->failure.load();
}

KxResult BufferCopyRegionToImage(XFrameBuffer *fb, XObject monitor, int32_t n, int32_t slot,
                                 int32_t pass, XObject image, int32_t format, int32_t shift,
                                 int32_t x, int32_t y, int32_t level, int32_t scale,
                                 XObject readView, uint32_t flags) {
  (void)monitor;
  RenderSettings *settings = fb ? fb->settings : NULL;
  Buffer *b = fb && n >= 0 ? (Buffer *)EListByIndex(&fb->buffers, n) : NULL;
  if (!b || !b->renderBuffer || !settings || n >= settings->outputCount)
    return KXe_OUTOFMEMORY;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject writable = XObjectMorph(image, GUIDLookup(WRITABLEIMAGE_IID_TEXT));
  CkptArm1(1, ReleaseArm, writable);
  if (x != 0 || y != 0 || level != 0 || scale != 1)
    ImageClear(writable);
  int32_t W = 0, H = 0;
  ImageGetSize(writable, &W, &H);
  RenderProcess *p = (RenderProcess *)Allocated(sizeof(RenderProcess));
  if (readView) {
    CkptMethod(XCOM_METHOD(readView, READVIEW_SLOT_PROCESS, KxResult (*)(XObject, RenderProcess *))(
        readView, p));
    if (flags != 0x80000000u)
      p->flags = flags;
  } else {
    RenderOutputToRenderProcess(&settings->outputs[n], p, settings);
    p->flags |= flags & RPROCf_COLOR_MAPPING;
  }
  CopyPlan c;
  memset(&c, 0, sizeof c);
  c.fb = fb;
  c.buffer = b;
  c.output = n;
  c.slot = slot;
  c.pass = pass;
  c.level = level;
  c.shift = shift;
  c.scale = scale;
  c.x = x;
  c.y = y;
  int32_t ax0, ay0, ax1, ay1;
  FrameToImagePoint(x, y, shift, &ax0, &ay0, 0, 0);
  FrameToImagePoint(x, y, shift, &ax1, &ay1, (int32_t)fb->width, (int32_t)fb->height);
  if (ax1 < 1 || ax0 >= W || ay0 >= H || ay1 < 1) {
    CkptEnd();
    return 0;
  }
  c.ix0 = Clamp(ax0, 0, W);
  c.ix1 = Clamp(ax1, 0, W);
  c.iy0 = Clamp(ay0, 0, H);
  c.iy1 = Clamp(ay1, 0, H);
  int32_t fx0, fy0, fx1, fy1;
  ImageToFramePoint(x, y, shift, &fx0, &fy0, c.ix0, c.iy0);
  ImageToFramePoint(x, y, shift, &fx1, &fy1, c.ix1, c.iy1);
  fx0 = Clamp(fx0, 0, (int32_t)fb->width);
  fy0 = Clamp(fy0, 0, (int32_t)fb->height);
  fx1 = Clamp(fx1, 0, (int32_t)fb->width);
  fy1 = Clamp(fy1, 0, (int32_t)fb->height);
  TileIndexAtLevel(level, (uint32_t)fx0, (uint32_t)fy0, RENDER_TILE_SIZE, &c.tx0, &c.ty0);
  TileIndexAtLevel(level, (uint32_t)(fx1 > fx0 ? fx1 - 1 : fx0),
                   (uint32_t)(fy1 > fy0 ? fy1 - 1 : fy0), RENDER_TILE_SIZE, &c.tx1, &c.ty1);
  const int bloom = !(settings->renderFlags & RENDERf_BKT_WRITE) &&
                    settings->outputs[n].type == RENDER_OUTPUT_COLOR &&
                    (p->flags & COPY_BLOOM_FLAG) && p->bloom;
  const int32_t rows = (H + 1) / 2 < 2 ? 2 : (H + 1) / 2, cols = (W + 1) / 2 < 2 ? 2 : (W + 1) / 2;
  float *grid = NULL;
  const float T = p->bloomThreshold * p->white;
  if (bloom) {
    grid = (float *)Allocated(sizeof(float) * 3 * (size_t)rows * (size_t)cols);
    float *scratch = (float *)Allocated(sizeof(float) * 3 * (size_t)rows * (size_t)cols);
    BloomGrid(&c, p, T, grid, scratch, rows, cols);
  }
  const int32_t count = (int32_t)((c.tx1 - c.tx0 + 1) * (c.ty1 - c.ty0 + 1));
  RegionTileJob *jobs = (RegionTileJob *)Allocated(sizeof(RegionTileJob) * (size_t)count);
  const RenderPixelColorFunc hueSat = RenderChooseHueSat(p, p->flags);
  const RenderPixelColorFunc outputLevel = RenderChooseOutputLevel(p, p->flags);
  int32_t made = 0;
  for (uint32_t ty = c.ty0; ty <= c.ty1; ty++)
    for (uint32_t tx = c.tx0; tx <= c.tx1; tx++) {
      int32_t r[4];
      if (!TileRect(&c, tx, ty, r))
        continue;
      RegionTileJob *job = &jobs[made++];
      job->frameBuffer = fb;
      job->outputIndex = n;
      job->slotIndex = slot;
      job->passIndex = pass;
      job->tileX = (int32_t)tx;
      job->tileY = (int32_t)ty;
      job->image = writable;
      job->pixelFormat = format;
      job->process = p;
      job->invGamma = p->invGamma;
      job->imageX0 = r[0];
      job->imageX1 = r[1];
      job->imageY0 = r[2];
      job->imageY1 = r[3];
      job->level = level;
      job->shift = shift;
      job->scale = scale;
      job->originX = x;
      job->originY = y;
      job->tilePixelX = (int32_t)tx * RENDER_TILE_SIZE;
      job->tilePixelY = (int32_t)ty * RENDER_TILE_SIZE;
      job->displayConversion = (b->mode & 2) && !(format & 8);
      job->bloom = bloom;
      job->bloomThreshold = T;
      job->gridLastColumn = cols - 1;
      job->gridLastRow = rows - 1;
      job->bloomGrid = grid;
      job->gridStride = 3 * cols;
      job->colorMapping = (p->flags & RPROCf_COLOR_MAPPING) ? p->colorMapping : NULL;
      job->hueSatOperation = hueSat;
      job->outputLevelOperation = outputLevel;
    }
  const KxResult code = RunJobs(jobs, made);
  CkptEnd();
  return code;
}

/* ---- Zoom ----------------------------------------------------------------------------- */

static void RecordPlan(int32_t level, int32_t w, int32_t h) {
  gPlanLevel.store(level);
  gPlanWidth.store(w);
  gPlanHeight.store(h);
}

/* Pixels (0, 0) ... of image into the whole of part (its own size). */
static void CornerCopy(XObject image, Image part) {
  XObject writable = XObjectMorph(part, GUIDLookup(WRITABLEIMAGE_IID_TEXT));
  CkptArm1(1, ReleaseArm, writable);
  int32_t w = 0, h = 0;
  ImageGetSize(part, &w, &h);
  Image source = XObjectMorph(image, GUIDLookup(IMAGE_IID_TEXT));
  CkptArm1(1, ReleaseArm, source);
  float *line = (float *)Allocated(sizeof(float) * 4 * (size_t)ImageWidth(source));
  for (int32_t y = 0; y < h; y++) {
    const void *in = ImageDataLine(source, (uint32_t)y, IMAGE_RGBAFP, line);
    ImageSetLine(writable, (uint32_t)y, IMAGE_RGBAFP, in ? in : line);
  }
}

KxResult BufferCopyToImage(XFrameBuffer *fb, XObject monitor, int32_t n, int32_t slot, int32_t pass,
                           XObject image, int32_t format, int32_t x, int32_t y, double zoom,
                           XObject readView, uint32_t flags) {
  if (!(zoom > 0.0) || !isfinite(zoom))
    return KXe_BADARG;
  if (zoom == 1.0) {
    RecordPlan(0, 0, 0);
    return BufferCopyRegionToImage(fb, monitor, n, slot, pass, image, format, 0, x, y, 0, 1,
                                   readView, flags);
  }
  volatile KxResult code = (KxResult)0x8000001cu;
  volatile int copied = 0; /* after the region copy a raise returns its own code */
  if (CKPT_BEGIN())
    return copied ? CkptLatchCode() : code;
  XObject writable = XObjectMorph(image, GUIDLookup(WRITABLEIMAGE_IID_TEXT));
  CkptArm1(1, ReleaseArm, writable);
  int32_t W = 0, H = 0;
  ImageGetSize(writable, &W, &H);
  if (zoom > 1.0) {
    const int32_t w = (int32_t)(W / zoom), h = (int32_t)(H / zoom);
    RecordPlan(0, w, h);
    Image part = ImageCreate(format, w, h); /* made first: a failure leaves the image as it was */
    CkptArm1(1, ReleaseArm, part);
    code = BufferCopyRegionToImage(fb, monitor, n, slot, pass, writable, format, 0, x, y, 0, 1,
                                   readView, flags);
    copied = 1;
    CornerCopy(writable, part);
    ImageResample(writable, part, 0);
    CkptEnd();
    return code;
  }
  const double r = 1.0 / zoom;
  const int32_t nearest = Fnint((float)r);
  if ((double)nearest == r && IsPowerOfTwo(nearest)) {
    const int32_t level = LogBase2FromPowerOfTwo((uint32_t)nearest);
    RecordPlan(level, 0, 0);
    code = BufferCopyRegionToImage(fb, monitor, n, slot, pass, writable, format, -level, x, y,
                                   level, nearest, readView, flags);
    CkptEnd();
    return code;
  }
  const int32_t level = (int32_t)(log(r) / log(2.0));
  const int32_t scale = 1 << level;
  const double factor = r / scale;
  const int32_t w = Dnint(W * factor + 0.5), h = Dnint(H * factor + 0.5);
  RecordPlan(level, w, h);
  Image between = ImageCreate(format, w, h);
  CkptArm1(1, ReleaseArm, between);
  code = BufferCopyRegionToImage(fb, monitor, n, slot, pass, between, format, -level, x, y, level,
                                 scale, readView, flags);
  copied = 1;
  ImageResample(writable, between, 1);
  CkptEnd();
  return code;
}
