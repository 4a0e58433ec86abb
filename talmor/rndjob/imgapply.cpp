/*
** The image-processing engine: an image-processing object's settings
** applied to whole float images, one work item per line on a worker queue
** made for the call; the tile worker of the buffer-to-image copy (zoom,
** bloom, dithering and 8-bit output); and the coordinate helpers of the
** copy.
**
** Each worker owns two scratch lines (RGBA floats) allocated once per
** call, indexed by its worker index, so no line allocates.  The variants
** of the pixel operations are chosen once per image or tile job.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/colormgmt.h>
#include <brevik/db.h>
#include <brevik/elist.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/mt.h>
#include <brevik/umath.h>
#include <brevik/workq.h>

#include "talmor/rndjob.h"

#include "rndjob/rndjobint.h"

// Runs image-processing settings over whole float images and over rendered tiles.
// ImageProcessApply checks the two images, fills a RenderProcess and an ImageLineJob on its stack,
// handles gray images on the calling thread and sends colour lines through ProcessLine, directly
// or from queue workers. RegionTileProcess works pixel by pixel: it maps an image pixel to a frame
// pixel, fetches the source from a tile image or the render buffer, and stores bytes or floats.
// Colour pixels take the same order in both: input levels and tone mapping, hue and saturation,
// output levels, gamma, then colour mapping. Workers share the job record and only read it.
static int32_t gWorkers; /* 0: one per logical processor */

// A negative count is stored as 0, the automatic choice. ImageProcessApply reads the value once
// per call, so a change takes effect with the next image.
void ImageProcessSetWorkers(int32_t count) { gWorkers = count < 0 ? 0 : count; }
int32_t ImageProcessWorkers(void) { return gWorkers; }

/* Maps count RGBA pixels in place with the mapping's line conversion. */
static void MapPixels(void *mapping, float *rgba, int32_t count) {
  XObject m = (XObject)mapping;
  XCOM_METHOD(m, COLORMAPPING_SLOT_LINE, ColorMappingLineFunc)(m, rgba, count);
}

/* ---- Lines ---------------------------------------------------------------------------------------- */

static void GammaLine(float *rgba, int32_t width, float invGamma) {
  // Three of the four floats of a pixel are raised to the power; alpha at 4x + 3 keeps its value.
  for (int32_t x = 0; x < width; x++)
    for (int k = 0; k < 3; k++)
      rgba[4 * x + k] = FastPow(rgba[4 * x + k], invGamma);
}

template <bool kGamma>
static void ProcessLine(int32_t y, const ImageLineJob *job, float *scratch) {
  const int32_t width = job->width;
  const int ch = job->sourceFormat == IMAGE_RGBAFP ? 4 : 3;
  // The first 4 * width floats of scratch are handed over as room for the source line. The result
  // goes to the second half, so writing a pixel cannot disturb source pixels still to be read.
  const float *in = (const float *)ImageDataLine(job->source, (uint32_t)y, job->sourceFormat, scratch);
  float *out = scratch + 4 * (size_t)width;
  // A line that cannot be read is skipped, and the destination line keeps what it held.
  if (!in)
    return;
  const RenderProcess *p = job->process;
  for (int32_t x = 0; x < width; x++) {
    float a[3], b[3];
    // The pixel position goes along with the colour, so this step can depend on where the pixel
    // lies.
    RenderInputLevelAndToneMapColor(p, in + ch * x, a, x, y);
    job->hueSat(p, a, b);
    job->outputLevel(p, b, out + 4 * x);
    // A source without alpha gets an opaque 1, because the colour mapping works on four-float
    // pixels even when the image is RGB.
    out[4 * x + 3] = ch == 4 ? in[4 * x + 3] : 1.0f;
  }
  if (kGamma)
    GammaLine(out, width, job->invGamma);
  // This must come before the packing below, while the pixels are still four floats apart.
  if ((p->flags & RPROCf_COLOR_MAPPING) && job->colorMapping)
    MapPixels(job->colorMapping, out, width);
  // Pixel 2, for example, moves from floats 8..10 to floats 6..8. Going upwards, each write lands
  // on floats already moved or no longer needed.
  if (ch == 3) /* pack in place: pixel x moves from 4x to 3x, never ahead of itself */
    for (int32_t x = 0; x < width; x++)
      for (int k = 0; k < 3; k++)
        out[3 * x + k] = out[4 * x + k];
  ImageSetLine(job->destination, (uint32_t)y, job->destinationFormat, out);
}

// For callers that bring their own scratch, which must hold 8 * width floats: four per pixel for
// the source and four for the result.
void ImageProcessLine(int32_t y, const ImageLineJob *job, float *scratch) {
  if (job->gamma)
    ProcessLine<true>(y, job, scratch);
  else
    ProcessLine<false>(y, job, scratch);
}

/* Work items are line numbers plus 1 (an item is never null). */
template <bool kGamma>
static void LineItem(RWorker queue, void *item, intptr_t *, void *data) {
  // The worker index picks a separate part of the scratch block, so two workers never write to the
  // same lines. Worker 2 on an image 100 pixels wide starts at float 2 * 8 * 100 = 1600. A
  // negative index falls back to the first part.
  const ImageLineJob *job = (const ImageLineJob *)data;
  const int32_t worker = RWorkerWorkerIndex(queue);
  float *scratch = job->scratch + (size_t)(worker < 0 ? 0 : worker) * 8 * (size_t)job->width;
  ProcessLine<kGamma>((int32_t)((intptr_t)item - 1), job, scratch);
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
static void DestroyQueue(void *queue) { RWorkerDestroy((RWorker)queue); }
static void EndBatchArm(void *queue) { RWorkerBatchAddWorkEnd((RWorker)queue); }

// Queries an interface and arms its release, so the caller needs an open checkpoint and must not
// release the result itself. A null object or an interface the object lacks gives null.
static XObject Hold(XObject object, const char *iid) {
  XObject ifc = object ? XObjectQuery(object, GUIDLookup(iid)) : NULL;
  if (ifc)
    CkptArm1(1, ReleaseArm, ifc);
  return ifc;
}

// Source and destination must have equal sizes and the same float format, gray, RGB or RGBA;
// anything else returns KXe_FAILED before a pixel is touched. The flags argument replaces the
// object's own flags for this call.
KxResult ImageProcessApply(XObject object, XObject source, XObject destination, uint32_t flags) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject src = Hold(source, IMAGE_IID_TEXT);
  XObject dst = Hold(destination, IMAGE_IID_TEXT);
  XObject writable = Hold(destination, WRITABLEIMAGE_IID_TEXT);
  // The two sizes start out different, so a missing image cannot pass the size comparison by
  // accident.
  int32_t w = 0, h = 0, dw = -1, dh = -1;
  ImagePixelFormat format = 0;
  if (src && dst && writable) {
    ImageGetSize(src, &w, &h);
    ImageGetSize(dst, &dw, &dh);
    format = ImageGetFormat(src);
  }
  if (!object || !src || !dst || !writable || w != dw || h != dh || ImageGetFormat(dst) != format ||
      (format != IMAGE_GREYFP && format != IMAGE_RGBFP && format != IMAGE_RGBAFP)) {
    CkptEnd();
    return KXe_FAILED;
  }
  RenderProcess process;
  memset(&process, 0, sizeof process);
  RndJob_IProcProcess(object, &process);
  // This has to follow the copy of the settings, which writes the object's own flags into the
  // record.
  process.flags = flags;
  ImageLineJob job;
  memset(&job, 0, sizeof job);
  job.source = src;
  job.destination = writable;
  job.sourceFormat = job.destinationFormat = format;
  job.width = w;
  job.process = &process;
  job.invGamma = process.invGamma;
  // The operations are chosen from the flags of this call, so the pixel loop calls through a
  // pointer instead of testing flags for each pixel.
  job.hueSat = RenderChooseHueSat(&process, flags);
  job.outputLevel = RenderChooseOutputLevel(&process, flags);
  job.colorMapping = process.colorMapping;
  // An inverse gamma of exactly 1 would leave the values as they are, so the costly power is
  // skipped even when a gamma flag is set.
  job.gamma = (flags & (RPROCf_GAMMA | RPROCf_GAMMA_COLOR)) && process.invGamma != 1.0f;
  if (format == IMAGE_GREYFP) {
    const int gamma = job.gamma;
    // One float per pixel is enough here, as the line serves as both read buffer and result: in[x]
    // is read before line[x] is written. The extra byte keeps the size above zero for an image of
    // width 0.
    float *line = (float *)StdAlloc((size_t)w * sizeof(float) + 1);
    CkptArm2PS(1, FreeHeap, line, (size_t)w * sizeof(float) + 1);
    for (int32_t y = 0; y < h; y++) {
      const float *in = (const float *)ImageDataLine(src, (uint32_t)y, IMAGE_GREYFP, line);
      if (!in)
        continue;
      for (int32_t x = 0; x < w; x++) {
        float v = RenderInputLevelAndToneMapValue(&process, in[x]);
        v = RenderOutputLevelPixelValue(&process, v);
        line[x] = gamma ? FastPow(v, job.invGamma) : v;
      }
      ImageSetLine(writable, (uint32_t)y, IMAGE_GREYFP, line);
    }
    CkptEnd();
    return 0;
  }
  int32_t workers = gWorkers > 0 ? gWorkers : MTSysNumProcessors();
  // With fewer than two lines there is nothing to share out, so no queue is made.
  if (workers < 1 || h < 2)
    workers = 1;
  const size_t lineFloats = 8 * (size_t)w;
  const size_t bytes = lineFloats * (size_t)workers * sizeof(float) + 1;
  job.scratch = (float *)StdAlloc(bytes);
  // The size is passed again because FreeHeap takes the block's size as well as its address; it
  // must equal the allocated one.
  CkptArm2PS(1, FreeHeap, job.scratch, bytes);
  if (workers == 1) {
    for (int32_t y = 0; y < h; y++)
      ImageProcessLine(y, &job, job.scratch);
  } else {
    // The queue's data pointer is the job on this stack frame, so the work has to be finished
    // before the function returns.
    RWorker queue = RWorkerCreate(&job, job.gamma ? LineItem<true> : LineItem<false>, NULL);
    CkptArm1(1, DestroyQueue, queue);
    RWorkerBatchAddWorkBegin(queue);
    // Armed with 0, this closes the batch only if adding work fails; on the normal path the batch
    // is ended by the explicit call below.
    CkptArm1(0, EndBatchArm, queue);
    for (int32_t y = 0; y < h; y++)
      RWorkerBatchAddWork(queue, (void *)(intptr_t)(y + 1));
    RWorkerBatchAddWorkEnd(queue);
    RWorkerProcessWork(queue, workers);
  }
  CkptEnd();
  return 0;
}

/* ---- The tile worker -------------------------------------------------------------------------------- */

static int32_t ToFrame(int32_t origin, int32_t shift, int32_t i) {
  // A positive shift magnifies and a negative one reduces. With shift 1, image pixels 4 and 5 both
  // give origin + 2; with shift -1, image pixel 5 gives origin + 10.
  return origin + (shift >= 0 ? (i >> shift) : (i << -shift));
}

/* The weighted sum of the four bloom grid colours around image pixel (i, j). */
static void BloomAt(const RegionTileJob *job, int32_t i, int32_t j, float b[3]) {
  // One grid cell covers 2 by 2 image pixels. The other row and column are taken on the side the
  // pixel lies nearest to: pixel i = 5, j = 4 is in cell column 2, row 2, and blends columns 2 and
  // 3 with rows 1 and 2.
  const int32_t ci = i / 2, cj = j / 2;
  int32_t rows[2], cols[2];
  int32_t own[2]; /* which of the pair is the pixel's own cell */
  if (j % 2 == 0) {
    // At the border the neighbour is clamped to the pixel's own cell, which is then counted twice,
    // so the weights still add up.
    rows[0] = cj - 1 < job->gridFirstRow ? job->gridFirstRow : cj - 1;
    rows[1] = cj;
    own[1] = 1;
  } else {
    rows[0] = cj;
    rows[1] = cj + 1 > job->gridLastRow ? job->gridLastRow : cj + 1;
    own[1] = 0;
  }
  if (i % 2 == 0) {
    cols[0] = ci - 1 < job->gridFirstColumn ? job->gridFirstColumn : ci - 1;
    cols[1] = ci;
    own[0] = 1;
  } else {
    cols[0] = ci;
    cols[1] = ci + 1 > job->gridLastColumn ? job->gridLastColumn : ci + 1;
    own[0] = 0;
  }
  b[0] = b[1] = b[2] = 0;
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < 2; c++) {
      // The weights sum to 0.625 + 3 * 0.125 = 1, so an even grid passes through unchanged.
      const float weight = (r == own[1] && c == own[0]) ? 0.625f : 0.125f;
      // The grid holds just the rows and columns from gridFirstRow and gridFirstColumn on, so both
      // are subtracted. The stride counts floats, not cells.
      const float *g = job->bloomGrid + (size_t)(rows[r] - job->gridFirstRow) * (size_t)job->gridStride +
                       (size_t)(cols[c] - job->gridFirstColumn) * 3;
      for (int k = 0; k < 3; k++)
        b[k] += weight * g[k];
    }
}

static Buffer *JobBuffer(const RegionTileJob *job) {
  return job->frameBuffer ? (Buffer *)EListByIndex(&job->frameBuffer->buffers, job->outputIndex) : NULL;
}

// The settings of the frame buffer's output decide first, then the process record; with neither,
// the output counts as colour.
static int32_t IsColorOutput(const RegionTileJob *job) {
  const RenderSettings *s = job->frameBuffer ? job->frameBuffer->settings : NULL;
  if (s && job->outputIndex >= 0 && job->outputIndex < s->outputCount)
    return s->outputs[job->outputIndex].components == 3;
  return job->process ? job->process->components == 3 : 1;
}

// Clamping comes before the conversion because a double outside the byte range has no defined
// result there. For example, 0.2 gives 51 and 1.7 gives 255.
static unsigned char ToByte(float c) {
  double d = c;
  d = d < 0 ? 0 : d > 1 ? 1 : d;
  return (unsigned char)Dnint(d * 255.0);
}

// A tile image, if there is one, is the source; otherwise the render buffer is read, which needs a
// level-0 tile and matching channels. When that check fails a message is logged and the pixels are
// processed from black.
KxResult RegionTileProcess(const RegionTileJob *job) {
  const RenderProcess *p = job->process;
  const int32_t color = IsColorOutput(job);
  const RenderTile *tile = job->tile;
  XObject tileImage = tile ? (XObject)tile->image : NULL;
  XObject rb = NULL;
  if (!tileImage) {
    Buffer *b = JobBuffer(job);
    rb = b ? b->renderBuffer : NULL;
    const int32_t three = rb ? XCOM_METHOD(rb, RENDERBUFFER_SLOT_ISVECTOR, int32_t (*)(XObject))(rb) : -1;
    if (!tile || tile->level != 0 || !rb || three != (color ? 1 : 0)) {
      DBLprintf(1, "#[fail] <%s>:%d %s\n", "rndjob", (int)__LINE__,
                "tile job without its render buffer, a level-0 tile or the output's channels");
      rb = NULL;
    }
  }
  int32_t bw = 0, bh = 0;
  if (rb)
    XCOM_METHOD(rb, RENDERBUFFER_SLOT_SIZE, KxResult (*)(XObject, int32_t *, int32_t *))(rb, &bw, &bh);
  const uint32_t f = p->flags;
  const int gammaColor = (f & (RPROCf_GAMMA | RPROCf_GAMMA_COLOR)) && job->invGamma != 1.0f;
  // A one-channel output takes its gamma from RPROCf_GAMMA; RPROCf_GAMMA_COLOR by itself does not
  // affect it.
  const int gammaValue = (f & RPROCf_GAMMA) && job->invGamma != 1.0f;
  const int dither = (f & RPROCf_DITHER) && job->displayConversion;
  const int mapping = (f & RPROCf_COLOR_MAPPING) && job->colorMapping;
  for (int32_t j = job->imageY0; j < job->imageY1; j++) {
    const int32_t w = ToFrame(job->originY, job->shift, j);
    for (int32_t i = job->imageX0; i < job->imageX1; i++) {
      const int32_t u = ToFrame(job->originX, job->shift, i);
      int32_t lx, ly;
      // Above level 0 the frame position is first divided by the level's scale, then made relative
      // to the tile. With scale 4 and tilePixelX 192, u = 1000 gives 250 - 192 = 58. The clamp to
      // 0..255 keeps edge positions inside the tile.
      if (job->level > 0) {
        lx = u / job->scale - job->tilePixelX;
        ly = w / job->scale - job->tilePixelY;
        lx = lx < 0 ? 0 : lx > 255 ? 255 : lx;
        ly = ly < 0 ? 0 : ly > 255 ? 255 : ly;
      } else {
        lx = u - job->tilePixelX;
        ly = w - job->tilePixelY;
        lx = lx < 0 ? 0 : lx;
        ly = ly < 0 ? 0 : ly;
      }
      float px[4] = {0, 0, 0, 1};
      if (tileImage) {
        ImageGetPixel(tileImage, (uint32_t)lx, (uint32_t)ly, color ? IMAGE_RGBFP : IMAGE_GREYFP, px);
      } else if (rb) {
        // The position inside the tile becomes a position in the whole buffer. Clamping to the
        // last column and row repeats the edge pixel where a tile reaches past the buffer.
        int32_t x = lx + tile->tileX * RENDER_TILE_SIZE, y = ly + tile->tileY * RENDER_TILE_SIZE;
        x = x > bw - 1 ? bw - 1 : x;
        y = y > bh - 1 ? bh - 1 : y;
        const float *src =
            XCOM_METHOD(rb, RENDERBUFFER_SLOT_PIXEL, float *(*)(XObject, int32_t, int32_t))(rb, x, y);
        if (src)
          memcpy(px, src, (color ? 3 : 1) * sizeof(float));
      }
      float out[4] = {0, 0, 0, 1};
      // For a random number from 0 to 1 the offset stays within half of 1/255, half a step of
      // 8-bit output. The same offset is added to the three channels, so the noise changes
      // brightness rather than tint.
      const float d = job->displayConversion ? (ThreadFRandom() - 0.5f) * 0.003921568859368563f : 0.0f;
      if (color) {
        if (job->bloom) {
          float b[3];
          BloomAt(job, i, j, b);
          // The pixel is cut at the threshold before the bloom is added: with threshold 1, a
          // channel of 3 and bloom of 0.2 give 1.2.
          for (int k = 0; k < 3; k++)
            px[k] = (px[k] < job->bloomThreshold ? px[k] : job->bloomThreshold) + b[k];
        }
        float a[3], c[3];
        RenderInputLevelAndToneMapColor(p, px, a, i, j);
        job->hueSatOperation(p, a, c);
        job->outputLevelOperation(p, c, out);
        if (gammaColor)
          for (int k = 0; k < 3; k++)
            out[k] = FastPow(out[k], job->invGamma);
        if (dither)
          for (int k = 0; k < 3; k++)
            out[k] += d;
        if (mapping)
          MapPixels(job->colorMapping, out, 1);
      } else {
        float v = RenderInputLevelAndToneMapValue(p, px[0]);
        v = RenderOutputLevelPixelValue(p, v);
        if (gammaValue)
          v = FastPow(v, job->invGamma);
        // The gray value fills three channels, so the RGB formats below show it as neutral gray.
        out[0] = out[1] = out[2] = dither ? v + d : v;
      }
      // Alpha is set again here because the colour mapping received all four floats and may have
      // changed it.
      out[3] = 1.0f;
      switch (job->pixelFormat) {
        case IMAGE_RGB: {
          const unsigned char bytes[3] = {ToByte(out[0]), ToByte(out[1]), ToByte(out[2])};
          ImageSetPixel(job->image, (uint32_t)i, (uint32_t)j, IMAGE_RGB, bytes);
          break;
        }
        case IMAGE_RGBFP:
        case IMAGE_RGBAFP:
        case IMAGE_GREYFP:
          ImageSetPixel(job->image, (uint32_t)i, (uint32_t)j, job->pixelFormat, out);
          break;
        // Other pixel formats store nothing.
        default:
          break;
      }
    }
  }
  return 0;
}

/* ---- Coordinates ------------------------------------------------------------------------------------ */

void FrameToImagePoint(int32_t originX, int32_t originY, int32_t shift, int32_t *ix, int32_t *iy,
                       int32_t x, int32_t y) {
  // The inverse of ToFrame: with origin 10 and shift 2, frame position 12 gives image position 8,
  // the first of the four that map back to it. The left shifts go through uint32_t because the
  // difference can be negative.
  const int32_t dx = x - originX, dy = y - originY;
  *ix = shift >= 0 ? (int32_t)((uint32_t)dx << shift) : dx >> -shift;
  *iy = shift >= 0 ? (int32_t)((uint32_t)dy << shift) : dy >> -shift;
}

void ImageToFramePoint(int32_t originX, int32_t originY, int32_t shift, int32_t *x, int32_t *y,
                       int32_t ix, int32_t iy) {
  *x = ToFrame(originX, shift, ix);
  *y = ToFrame(originY, shift, iy);
}

void TileIndexAtLevel(int32_t level, uint32_t x, uint32_t y, uint32_t tileSize, uint32_t *tileX,
                      uint32_t *tileY) {
  // A tile covers tileSize * 2^level pixels per side: size 64 at level 2 spans 256, so x = 600 is
  // in tile 2. A span of 0 gives index 0 instead of a division by zero.
  const uint32_t span = tileSize * (uint32_t)(float)pow(2.0, (double)level);
  *tileX = span ? x / span : 0;
  *tileY = span ? y / span : 0;
}
