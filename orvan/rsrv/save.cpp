/*
** Saving the render outputs of a frame: the output list of a save, the
** line callbacks that post-process each saved line (un-premultiplying,
** levels, hue and saturation, output levels, colour mapping, gamma,
** dithering, the stereo composites), the image attributes, the saves of
** single images, layered images and stored frames, and the previews the
** saved files keep for their thumbnails.
**
** One save runs at a time: the output list and the frame buffer's line
** buffer are shared by the callbacks of the save in progress.  A save from
** the frame buffer in memory converts its lines ahead in batches on a
** set of worker threads that lives for the save, and 8-bit saves take their
** gamma from a table.
*/
#include <assert.h>
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/mt.h>
#include <brevik/opalfile.h>
#include <brevik/plug.h>
#include <brevik/units.h>
#include <brevik/workq.h>
#include <talmor/rndr.h>

#include "orvan/bucket.h"
#include "orvan/renderjob.h"
#include "orvan/stubs.h"
#include "rsrv/rsrvint.h"

#define DITHER_STEP 0.003921568859368563 /* one step of an 8-bit channel */
#define DEFAULT_PATTERN "[<pass>][<output>][<LR>]<FFFF>"

typedef float *(*LineFn)(XObject self, int32_t y);
typedef int32_t (*ModeFn)(XObject self);

/* A colour mapping's one-pixel conversion: (in, out, channels), out may be in. */
#define COLORMAPPING_SLOT_PIXEL 5
typedef KxResult (*MappingPixelFn)(XObject self, const float *in, float *out, int32_t channels);

/* The output list of the save in progress. */
static struct {
  const RenderSettings *settings;
  int32_t outputs[2];
  int32_t count;
  int32_t stride;           /* floats per saved pixel */
  ImagePixelFormat format;
  int32_t busy;             /* a save runs */
  float *line;              /* the saved line, then the two eyes of a composite */
  size_t lineFloats;
  int32_t imageWidth;       /* pixels of a line of the image saved (0: no save's) */
  ImagePixelFormat imageFormat; /* the format the image saved announces, its lines' */
} gList;

/* The line buffer of a save of width pixels (two eyes of three floats, a line of four
   floats a pixel at double width). */
static float *LineBuffer(int32_t width) {
  const size_t need = (size_t)(width > 0 ? width : 1) * (2 * 4 + 2 * 3 * 2);
  if (gList.lineFloats < need) {
    gList.line = (float *)StdRealloc(gList.line, gList.lineFloats * sizeof(float),
                                     need * sizeof(float));
    gList.lineFloats = need;
  }
  return gList.line;
}

static void FreeLineBuffer(void) {
  if (gList.line)
    FreeHeap(gList.line, gList.lineFloats * sizeof(float));
  gList.line = NULL;
  gList.lineFloats = 0;
}

KxResult RenderOutputListSet(const RenderSettings *s, int32_t output, int32_t alpha) {
  const int32_t channels = OutputTypeChannels(s->outputs[output].type);
  if (channels != 1 && channels != 3)
    return RSRVe_FAILED;
  gList.settings = s;
  gList.outputs[0] = output;
  gList.count = 1;
  gList.stride = channels;
  gList.format = channels == 3 ? IMAGE_RGBFP : IMAGE_GREYFP;
  if (channels == 3 && alpha >= 0 && alpha < s->outputCount && alpha != output &&
      OutputTypeChannels(s->outputs[alpha].type) == 1) {
    gList.outputs[1] = alpha;
    gList.count = 2;
    gList.stride = 4;
    gList.format = IMAGE_RGBAFP;
  }
  return 0;
}

int32_t RenderOutputListStride(void) { return gList.stride; }
ImagePixelFormat RenderOutputListFormat(void) { return gList.format; }

/* ---- Per-pixel post-processing ----------------------------------------------------------------- */

/*
** The gamma of an 8-bit save from a table: x^g over [2^-24, 1) by octave,
** 256 linear pieces an octave; 1 at 1, +0 from its own entry (pow's
** answer, kept: the background of most renders), pow elsewhere (-0, values
** above 1, tiny and negative values, NaN).  Float saves keep pow.
** A piece's error is at most h^2/8 of the largest |f''| over it, which
** over every octave below 1 comes to slack (with a little more for the
** rounding of the entries and the step): about 5e-7 at g near 1/2.2, but
** it grows with g, to several levels at g = 100.  A value that ends within
** slack of the middle between two levels takes pow's answer again
** (NearLevelEdge), so the saved byte is always pow's.  A table
** whose slack is a large part of a level would send most values back to
** pow: it is not used (SaveGammaTable).
*/
#define GAMMA_OCTAVES 24
#define GAMMA_STEPS 256
typedef struct GammaTable {
  float gamma;
  float zero;   /* +0 to the gamma */
  double slack; /* the largest distance of an answer from pow's */
  float edge;   /* slack in levels, with the rounding of NearLevelEdge's float steps */
  float at[GAMMA_OCTAVES * GAMMA_STEPS + 1];
} GammaTable;

static void GammaTableFill(GammaTable *t, float gamma) {
  t->gamma = gamma;
  t->zero = (float)pow(0.0, (double)gamma);
  const double g = gamma, curve = g * fabs(g - 1.0) / (8.0 * GAMMA_STEPS * GAMMA_STEPS);
  t->slack = curve * (g >= 2.0 ? 0.25 : exp2(-g)) + 1e-6;
  t->edge = (float)(t->slack * 255.0 + 1e-4);
  for (int32_t e = 0; e < GAMMA_OCTAVES; e++)
    for (int32_t m = 0; m < GAMMA_STEPS; m++) {
      const double x = ldexp(1.0 + (double)m / GAMMA_STEPS, e - GAMMA_OCTAVES);
      t->at[e * GAMMA_STEPS + m] = (float)pow(x, (double)gamma);
    }
  t->at[GAMMA_OCTAVES * GAMMA_STEPS] = 1.0f;
}

/* Whether an answer v (dithered or not, at least 0) of the table lies so near the middle
   between two 8-bit levels that pow's answer could be saved as the other level.  Answers
   from 2 up, like NaN, are saved as pow's byte whatever (the table's own are below 2). */
static inline int32_t NearLevelEdge(const GammaTable *t, float v) {
  if (!(v < 2.0f))
    return 0;
  const float s = v * 255.0f; /* within 256 x 2^-24 of v x 255 */
  return fabsf(s - (float)(int32_t)s - 0.5f) <= t->edge;
}

static inline float GammaOf(const GammaTable *t, float v) {
  uint32_t bits;
  memcpy(&bits, &v, sizeof bits);
  if (bits == 0)
    return t->zero;
  const int32_t e = (int32_t)(bits >> 23) - 127 + GAMMA_OCTAVES; /* sign bit set: far out of range */
  if (e < 0 || e >= GAMMA_OCTAVES)
    return v == 1.0f ? 1.0f : (float)pow((double)v, (double)t->gamma);
  const uint32_t i = (uint32_t)e * GAMMA_STEPS + ((bits >> 15) & (GAMMA_STEPS - 1));
  const float f = (float)(bits & 0x7FFFu) * (1.0f / 32768.0f);
  return t->at[i] + (t->at[i + 1] - t->at[i]) * f;
}

/*
** The save's gamma tables, one a gamma (two at most: an output and its
** alpha); made on the saving thread (by a line converted there, or before
** a batch of lines goes to the pool), and only read by lines converted on
** the pool's threads.
** SaveGammaTable answers null (pow is used then) when none can be made,
** or when the gamma's table strays by GAMMA_SLACK_LIMIT or more.
*/
#define GAMMA_SLACK_LIMIT (0.05 / 255.0) /* a twentieth of a level */
static GammaTable *gGamma[2];
static std::atomic<int32_t> gGammaShared; /* lines are being converted on worker threads */

static const GammaTable *SaveGammaTable(float gamma) {
  for (int i = 0; i < 2; i++)
    if (gGamma[i] && gGamma[i]->gamma == gamma)
      return gGamma[i]->slack < GAMMA_SLACK_LIMIT ? gGamma[i] : NULL;
  if (gGammaShared.load(std::memory_order_relaxed))
    return NULL;
  for (int i = 0; i < 2; i++)
    if (!gGamma[i]) {
      GammaTable *t = (GammaTable *)StdAlloc(sizeof(GammaTable));
      GammaTableFill(t, gamma);
      gGamma[i] = t;
      return t->slack < GAMMA_SLACK_LIMIT ? t : NULL;
    }
  return NULL;
}

static void FreeGammaTables(void) {
  for (int i = 0; i < 2; i++)
    if (gGamma[i])
      FreeHeap(gGamma[i], sizeof(GammaTable));
  gGamma[0] = gGamma[1] = NULL;
}

static int32_t Dithers(XObject rb, ImagePixelFormat format) {
  if (format & 0x8)
    return 0;
  return rb && (((ModeFn)rb->methods[RENDERBUFFER_SLOT_MODE])(rb) & 0x2) != 0;
}

/*
** The first state of the dither of image line y of output i for an eye: the
** line's draws follow from it by the shared generator's step (NextRandom),
** so a line is dithered the same whichever thread converts it and in
** whatever order the lines are converted, and a save of the same buffers
** gives the same bytes.  A mix of the three, in 1 to 2^31 - 2.
*/
static int32_t DitherState(int32_t y, int32_t i, int32_t side) {
  uint32_t h = (uint32_t)y * 0x9E3779B1u ^ (uint32_t)(2 * i + side + 1) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return (int32_t)(h % 2147483646u) + 1;
}

/* Whether an output's colours take the level steps, colour mapping, gamma and dither. */
static int32_t LevelledColours(const RenderOutput *o) {
  const int32_t t = o->type;
  if (!o->process.enabled || t == 22 || t == 23)
    return 0;
  /* Vectors keep their values unless the output remaps them. */
  return !((t == 12 || t == 16 || t == 18) && !o->remap);
}

/* A value moved by a dither draw r, never below zero. */
static inline float Dithered(float c, float r) { return c + r > 0.0f ? c + r : 0.0f; }

/* One value v after its levels: its gamma (the table's, or pow's where the table's answer
   ends near the middle between two levels), moved by the draw r when dithered. */
static inline float GammaDithered(const GammaTable *table, float invGamma, float v, int32_t dithered,
                                  float r) {
  float g = v;
  if (invGamma != 1.0f)
    g = table ? GammaOf(table, v) : (float)pow((double)v, (double)invGamma);
  if (dithered)
    g = Dithered(g, r);
  if (table && NearLevelEdge(table, g)) {
    g = (float)pow((double)v, (double)invGamma);
    if (dithered)
      g = Dithered(g, r);
  }
  return g;
}

/* The dither draw of a pixel, 0 when it is not dithered. */
static inline float DitherDraw(int32_t *dither) {
  return dither ? (float)((NextRandom(dither) - 0.5) * DITHER_STEP) : 0.0f;
}

/* A colour pixel's steps after its levels, in place. */
static void FinishColour(const RenderProcess *p, const GammaTable *table, float c[3], int32_t *dither) {
  if (p->colorMapping) {
    XObject m = (XObject)p->colorMapping;
    XCOM_METHOD(m, COLORMAPPING_SLOT_PIXEL, MappingPixelFn)(m, c, c, 3);
  }
  const float r = DitherDraw(dither); /* one draw a pixel */
  for (int i = 0; i < 3; i++)
    c[i] = GammaDithered(table, p->invGamma, c[i], dither != NULL, r);
}

/* A single value after its levels, gamma and dither; a depth only when remapped (a distance
   as it stands keeps its metres). */
static float ProcessValue(const RenderOutput *o, const RenderProcess *p, const GammaTable *table, float v,
                          int32_t *dither) {
  if (!o->process.enabled || (o->type == 11 && !o->remap))
    return v;
  v = RenderOutputLevelPixelValue(p, RenderInputLevelAndToneMapValue(p, v));
  return GammaDithered(table, p->invGamma, v, dither != NULL, DitherDraw(dither));
}

/* Line y of output i with its alpha buffer's line for un-premultiplying (or null). */
static const float *BufferLine(XObject rb, int32_t y) {
  return rb ? ((LineFn)rb->methods[RENDERBUFFER_SLOT_LINE])(rb, y) : NULL;
}

/* One eye's processed line of output i into out (stride floats a pixel). */
static void EyeLine(XFrameBuffer *fb, const RenderSettings *s, int32_t i, XObject rb, XObject alpha,
                    ImagePixelFormat format, int32_t y, int32_t row, float *out, int32_t stride) {
  const RenderOutput *o = &s->outputs[i];
  RenderProcess p;
  RenderOutputToRenderProcess(o, &p, s);
  const int32_t channels = OutputTypeChannels(o->type);
  const float *line = BufferLine(rb, row);
  const float *a = BufferLine(alpha, row);
  int32_t side = 0, state = 0;
  if (Dithers(rb, format)) {
    BufferGetEyeSide(fb, &side);
    state = DitherState(y, i, side);
  }
  int32_t *dither = state ? &state : NULL;
  /* An 8-bit line takes its gamma from the save's table. */
  const GammaTable *table = !(format & 0x8) && p.invGamma != 1.0f ? SaveGammaTable(p.invGamma) : NULL;
  if (channels != 3) {
    for (int32_t x = 0; x < s->width; x++)
      out[(size_t)x * stride] = ProcessValue(o, &p, table, line ? line[x] : 0.0f, dither);
    return;
  }
  /* Colours: un-premultiplied into the line, the level steps over the whole line, then the rest
     pixel by pixel. */
  const int32_t unpremultiply = o->process.enabled && o->process.unpremultiply && a;
  for (int32_t x = 0; x < s->width; x++) {
    float c[3] = {0, 0, 0};
    if (line)
      memcpy(c, line + 3 * (size_t)x, sizeof c);
    const float alpha = unpremultiply ? a[x] : 1.0f;
    if (alpha > 0.0f && alpha < 1.0f)
      for (int k = 0; k < 3; k++)
        c[k] *= 1.0f / alpha;
    memcpy(out + (size_t)x * stride, c, sizeof c);
  }
  if (!LevelledColours(o))
    return;
  RenderLevelAndToneMapLine(&p, out, s->width, (size_t)stride, y);
  for (int32_t x = 0; x < s->width; x++)
    FinishColour(&p, table, out + (size_t)x * stride, dither);
}

/* Image line y of output i, stereo composites included, at dest with stride floats a pixel,
   read from row of the buffers (y in memory, the strip row with buckets on disk). */
static void CompositeLine(XFrameBuffer *fb, const RenderSettings *s, int32_t i, XObject rb,
                          XObject alpha, ImagePixelFormat format, int32_t y, int32_t row,
                          float *dest, int32_t stride, float *scratch) {
  int32_t stereo = 0;
  BufferIsStereo(fb, &stereo);
  if (!stereo) {
    EyeLine(fb, s, i, rb, alpha, format, y, row, dest, stride);
    return;
  }
  int32_t display = 0, composite = 0, side = 0;
  BufferStereoEyeDisplay(fb, &display);
  BufferGetEyeSide(fb, &side);
  if (display == 2) {
    BufferStereoComposite(fb, &composite);
    if (composite == 0)
      display = side;
  }
  const int32_t w = s->width, channels = OutputTypeChannels(s->outputs[i].type);
  if (display != 2) {
    BufferSetEyeSide(fb, display);
    EyeLine(fb, s, i, rb, alpha, format, y, row, dest, stride);
    BufferSetEyeSide(fb, side);
    return;
  }
  float *left = scratch, *right = scratch + (size_t)w * 3;
  BufferSetEyeSide(fb, 0);
  EyeLine(fb, s, i, rb, alpha, format, y, row, left, channels);
  BufferSetEyeSide(fb, 1);
  EyeLine(fb, s, i, rb, alpha, format, y, row, right, channels);
  BufferSetEyeSide(fb, side);
  const size_t px = (size_t)channels * sizeof(float);
  if (composite >= 1 && composite <= 5) {
    for (int32_t x = 0; x < w; x++) {
      float *d = dest + (size_t)x * stride;
      if (channels == 3)
        ApplyAnaglyph(composite, left + 3 * (size_t)x, right + 3 * (size_t)x, d);
      else
        d[0] = (left[x] + right[x]) * 0.5f;
    }
  } else if (composite == 6 || composite == 8) {
    const float *first = composite == 6 ? left : right, *second = composite == 6 ? right : left;
    for (int32_t x = 0; x < w / 2; x++) {
      memcpy(dest + (size_t)x * stride, first + (size_t)(2 * x) * channels, px);
      memcpy(dest + (size_t)(w / 2 + x) * stride, second + (size_t)(2 * x) * channels, px);
    }
  } else if (composite == 7 || composite == 9) {
    const float *first = composite == 7 ? left : right, *second = composite == 7 ? right : left;
    for (int32_t x = 0; x < w; x++) {
      memcpy(dest + (size_t)x * stride, first + (size_t)x * channels, px);
      memcpy(dest + (size_t)(w + x) * stride, second + (size_t)x * channels, px);
    }
  }
}

static XObject BufferOf(XFrameBuffer *fb, int32_t i) {
  if (fb == gRSrv.frameBuffer)
    return gRSrv.outputBuffers[i];
  if (fb && fb == gRSrv.stripFrameBuffer)
    return gRSrv.stripBuffers[i];
  const RenderSettings *s = XFrameBufferRenderSettings(fb);
  int32_t k = 0;
  for (int32_t j = 0; j < i; j++)
    k += OutputTypeChannels(s->outputs[j].type) != 0;
  return BufferByIndex(fb, k);
}

/* Image line y of the output list from buffer row `row` of fb, into line (a line buffer's size). */
static void *ListLineInto(XFrameBuffer *fb, ImagePixelFormat format, int32_t y, int32_t row, float *line) {
  const RenderSettings *s = gList.settings;
  if (!fb || !s || !line)
    return NULL;
  const int32_t first = gList.outputs[0];
  XObject rb = BufferOf(fb, first);
  XObject alpha = NULL;
  if (gList.count == 2 && s->outputs[first].process.unpremultiply)
    alpha = BufferOf(fb, gList.outputs[1]);
  /* The line buffer holds 2 x width x outputChannels floats: the saved line first,
     then room for the two eyes of a composite. */
  float *scratch = line + (size_t)s->width * 2 * 4;
  CompositeLine(fb, s, first, rb, alpha, format, y, row, line, gList.stride, scratch);
  if (gList.count == 2) {
    const int32_t second = gList.outputs[1];
    float *values = scratch;
    CompositeLine(fb, s, second, BufferOf(fb, second), NULL, format, y, row, values, 1,
                  scratch + (size_t)s->width * 2);
    int32_t width = s->width;
    int32_t display = 0, composite = 0, stereo = 0;
    BufferIsStereo(fb, &stereo);
    BufferStereoEyeDisplay(fb, &display);
    BufferStereoComposite(fb, &composite);
    if (stereo && display == 2 && (composite == 7 || composite == 9))
      width *= 2;
    for (int32_t x = 0; x < width; x++)
      line[(size_t)x * 4 + 3] = values[x];
  }
  return line;
}

static void *ListLine(XFrameBuffer *fb, ImagePixelFormat format, int32_t y, int32_t row) {
  return ListLineInto(fb, format, y, row, gList.line);
}

/* ---- The preview of a saved file --------------------------------------------------------------- */

/*
** A save from the frame buffer in memory through a saver that writes the
** lines it takes as they are (Targa, PNG: the file loads back to the same
** pixels) keeps its preview: each pixel of the scaled image taken from the
** line the saver asked for, in the format it asked for it, so that the
** preview holds what the file holds.  A preview that cannot be had, or
** lines asked for in a format of more than a byte a channel, or in two
** formats, leave the save without one; so does a line the saver never
** asked for.
*/
static struct {
  int32_t side;           /* RenderSetSavePreview; 0: no previews */
  int32_t width, height;  /* the saved image's (0: this save keeps none) */
  int32_t scaled[2];      /* the preview's size */
  Image image;            /* being filled (null before the first line) */
  uint8_t *rows;          /* per preview row: 1 once filled */
  int32_t filled;         /* rows filled */
  Image done;             /* the last save's whole preview, until NoteSaved takes it */
} gPreview;

void RenderSetSavePreview(int32_t side) {
  gPreview.side = side > 0 ? side : 0;
  if (!gPreview.side)
    RenderSavePreviewsFree();
}

void RenderPreviewSize(int32_t width, int32_t height, int32_t side, int32_t size[2]) {
  const int32_t longer = width > height ? width : height;
  const double k = side > 0 && longer > side ? (double)side / longer : 1.0;
  size[0] = width * k < 1 ? 1 : (int32_t)(width * k);
  size[1] = height * k < 1 ? 1 : (int32_t)(height * k);
}

static void ReleaseImageField(Image *image) {
  if (*image)
    XObjectRelease(*image);
  *image = NULL;
}

/* The save in progress keeps no preview (what it made goes). */
static void PreviewDrop(void) {
  ReleaseImageField(&gPreview.image);
  if (gPreview.rows)
    FreeHeap(gPreview.rows, (size_t)gPreview.scaled[1]);
  gPreview.rows = NULL;
  gPreview.width = gPreview.height = gPreview.filled = 0;
}

/* A save of a width x height image through the saver of format is about to begin. */
static void PreviewBegin(int32_t width, int32_t height, const char *format) {
  PreviewDrop();
  if (!gPreview.side || width < 1 || height < 1 || !format ||
      (strcmp(format, IMAGE_TARGA_FORMAT) != 0 && strcmp(format, IMAGE_PNG_FORMAT) != 0))
    return;
  RenderPreviewSize(width, height, gPreview.side, gPreview.scaled);
  gPreview.rows = (uint8_t *)AllocHeap((size_t)gPreview.scaled[1]);
  if (!gPreview.rows)
    return;
  memset(gPreview.rows, 0, (size_t)gPreview.scaled[1]);
  gPreview.width = width;
  gPreview.height = height;
}

/* Line y of the saved image as the saver takes it, in format: its preview row's pixels. */
static void PreviewTake(const void *line, ImagePixelFormat format, int32_t y) {
  if (!gPreview.width || !line || y < 0 || y >= gPreview.height)
    return;
  const int32_t tw = gPreview.scaled[0], th = gPreview.scaled[1];
  /* The preview row whose pixels come from line y, if any: the one row r with r h / th = y. */
  const int32_t r = (int32_t)(((int64_t)y * th + gPreview.height - 1) / gPreview.height);
  if (r >= th || (int64_t)r * gPreview.height / th != y)
    return;
  if (format != IMAGE_GREY && format != IMAGE_RGB && format != IMAGE_RGBA) {
    PreviewDrop();
    return;
  }
  if (!gPreview.image) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      PreviewDrop();
      return;
    }
    gPreview.image = ImageCreate(format, tw, th);
    CkptEnd();
    if (!gPreview.image) {
      PreviewDrop();
      return;
    }
  }
  DirectImageData *raw = ImageRawPointer(gPreview.image);
  if (!raw || ImageGetFormat(gPreview.image) != format) {
    PreviewDrop();
    return;
  }
  const size_t bytes = (size_t)(format & IMAGE_CHANNELS_MASK);
  for (int32_t x = 0; x < tw; x++)
    memcpy(ImageRawPixel(raw, (uint32_t)x, (uint32_t)r),
           (const uint8_t *)line + (size_t)((int64_t)x * gPreview.width / tw) * bytes, bytes);
  if (!gPreview.rows[r]) {
    gPreview.rows[r] = 1;
    gPreview.filled++;
  }
}

/* The save wrote its file: a preview whose every row it filled is kept for NoteSaved. */
static void PreviewEnd(void) {
  if (gPreview.width && gPreview.image && gPreview.filled == gPreview.scaled[1]) {
    gPreview.done = gPreview.image;
    gPreview.image = NULL;
  }
  PreviewDrop();
}

/* ---- Lines converted ahead on the worker threads ----------------------------------------------- */

/*
** A save from the frame buffer in memory converts the lines it is asked for
** AHEAD_LINES at a time: the saving thread makes the gamma tables, then the
** batch's lines are converted at once by the saving thread and the
** process's parked pool (MTPoolRun), each line into its own line buffer;
** without the pool the saving thread converts them all.  A line
** that fails fails the save once every line of the batch has ended.  Only a
** save that no converted line changes state for: no stereo eyes (the eye
** side is switched per line) and no colour mapping (a mapping module's
** object is not known to be safe on many threads); any other save converts
** line by line as asked.
*/
#define AHEAD_LINES 64

static struct {
  XFrameBuffer *fb;
  ImagePixelFormat format;
  int32_t first, count;  /* the lines held */
  float *lines;          /* AHEAD_LINES line buffers of lineFloats */
  size_t lineFloats;
} gAhead;

/* Where a line buffer holds its line in the saver's format: the room of the two eyes, free
   once the line is made (the saved line takes at most 2 x width x 4 floats). */
static void *SaverLine(float *line) { return line + (size_t)gList.settings->width * 2 * 4; }

/* Line k of the batch, and the saver's format of it when the image saved asks for another. */
static void AheadLine(int32_t k) {
  const int32_t y = gAhead.first + k;
  float *line = gAhead.lines + (size_t)k * gAhead.lineFloats;
  ListLineInto(gAhead.fb, gAhead.format, y, y, line);
  if (gList.imageWidth && gAhead.format != gList.imageFormat)
    ImageLineTranslate(line, SaverLine(line), gList.imageFormat, gAhead.format,
                       (uint32_t)gList.imageWidth);
}

/* Pool task k: line k of the batch. */
static void AheadTask(void *data, int32_t k) {
  (void)data;
  AheadLine(k);
}

/* The gamma tables the listed outputs' lines of an 8-bit save take, made.  Raises. */
static void MakeGammaTables(ImagePixelFormat format) {
  const RenderSettings *s = gList.settings;
  if (format & 0x8)
    return;
  for (int32_t j = 0; j < gList.count; j++) {
    RenderProcess p;
    RenderOutputToRenderProcess(&s->outputs[gList.outputs[j]], &p, s);
    if (p.invGamma != 1.0f)
      (void)SaveGammaTable(p.invGamma);
  }
}

static void FreeAhead(void) {
  if (gAhead.lines)
    FreeHeap(gAhead.lines, (size_t)AHEAD_LINES * gAhead.lineFloats * sizeof(float));
  memset(&gAhead, 0, sizeof gAhead);
}

static int32_t Mapped(const RenderSettings *s, int32_t output) {
  return s->outputs[output].process.colorMapping != NULL;
}

static int32_t ConvertsAhead(XFrameBuffer *fb) {
  const RenderSettings *s = gList.settings;
  if (!s || !fb || fb != gRSrv.frameBuffer || s->height < 2 || RenderProcessorCount() < 2)
    return 0;
  int32_t stereo = 0;
  BufferIsStereo(fb, &stereo);
  if (stereo)
    return 0;
  for (int32_t i = 0; i < gList.count; i++)
    if (Mapped(s, gList.outputs[i]))
      return 0;
  return 1;
}

static void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }
static void GammaTablesOwn(void) { gGammaShared.store(0, std::memory_order_relaxed); }

/* Lines y ... y + AHEAD_LINES - 1 (those the frame has) converted.  Raises. */
static void ConvertAhead(XFrameBuffer *fb, ImagePixelFormat format, int32_t y) {
  const RenderSettings *s = gList.settings;
  if (!gAhead.lines || gAhead.lineFloats != gList.lineFloats) {
    if (gAhead.lines)
      FreeHeap(gAhead.lines, (size_t)AHEAD_LINES * gAhead.lineFloats * sizeof(float));
    gAhead.lines = NULL;
    gAhead.lines = (float *)StdAlloc((size_t)AHEAD_LINES * gList.lineFloats * sizeof(float));
    gAhead.lineFloats = gList.lineFloats;
  }
  gAhead.fb = fb;
  gAhead.format = format;
  gAhead.first = y;
  gAhead.count = 0;
  const int32_t n = s->height - y < AHEAD_LINES ? s->height - y : AHEAD_LINES;
  if (n < 1)
    return;
  MakeGammaTables(format);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  gGammaShared.store(1, std::memory_order_relaxed);
  CkptArm0(1, GammaTablesOwn);
  if (!MTPoolRun(AheadTask, NULL, n))
    for (int32_t k = 0; k < n; k++)
      AheadLine(k);
  CkptEnd();
  gAhead.count = n;
}

void *OutputListLine(void *data, ImagePixelFormat format, int32_t y) {
  XFrameBuffer *fb = (XFrameBuffer *)data;
  /* A held line was converted ahead for this save (the batch goes at its end). */
  const int32_t held = fb && fb == gAhead.fb && format == gAhead.format && y >= gAhead.first &&
                       y < gAhead.first + gAhead.count;
  if (!held) {
    if (!ConvertsAhead(fb) || y < 0 || y >= gList.settings->height)
      return ListLine(fb, format, y, y);
    ConvertAhead(fb, format, y);
  }
  return gAhead.lines + (size_t)(y - gAhead.first) * gAhead.lineFloats;
}

/* The image saver's line y in the format it asks for: OutputListLine's line, converted with
   its batch on the pool's threads when lines are converted ahead, else here. */
static void *SaverListLine(void *data, ImagePixelFormat format, int32_t y) {
  float *line = (float *)OutputListLine(data, format, y);
  if (line && format != gList.imageFormat) {
    if (line == gList.line)
      ImageLineTranslate(line, SaverLine(line), gList.imageFormat, format,
                         (uint32_t)gList.imageWidth);
    line = (float *)SaverLine(line);
  }
  PreviewTake(line, format, y);
  return line;
}

/* Image line y of one output of a layered image from buffer row `row` of fb. */
static const float *OneLayerLine(XFrameBuffer *fb, XObject renderBuffer, int32_t output,
                                 ImagePixelFormat format, int32_t y, int32_t row) {
  const RenderSettings *s = fb ? XFrameBufferRenderSettings(fb) : NULL;
  float *line = gList.line;
  if (!s || !line)
    return NULL;
  const RenderOutput *o = &s->outputs[output];
  XObject alpha = NULL;
  if (o->process.alphaBuffer >= 0 && o->process.unpremultiply)
    alpha = BufferOf(fb, o->process.alphaBuffer);
  CompositeLine(fb, s, output, renderBuffer, alpha, format, y, row, line,
                OutputTypeChannels(o->type), line + (size_t)s->width * 2 * 4);
  return line;
}

const float *LayerLine(XFrameBuffer *fb, XObject renderBuffer, int32_t output,
                       ImagePixelFormat format, int32_t y) {
  return OneLayerLine(fb, renderBuffer, output, format, y, y);
}

static const float *LayerLineCallback(XFrameBuffer *fb, XObject renderBuffer, int32_t output,
                                      int32_t y, int32_t option) {
  return LayerLine(fb, renderBuffer, output, (ImagePixelFormat)option, y);
}

/* ---- Lines of frames whose buckets are kept on disk ------------------------------------------- */

/* A bucket file's floats (host order) and their count; count 0 for a file that cannot be
   read.  Values past the end of a file cut short read as zero. */
typedef struct BucketData {
  float *values;
  size_t count; /* floats read */
  size_t bytes; /* of the allocation */
} BucketData;

static void BucketDataRead(const char *path, BucketData *d) {
  memset(d, 0, sizeof *d);
  FILE *f = fopen(path, "rb");
  if (!f)
    return;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0)
    size = ftell(f);
  if (size >= 4 && fseek(f, 0, SEEK_SET) == 0) {
    d->bytes = (size_t)size / 4 * 4;
    uint32_t *words = (uint32_t *)StdAlloc(d->bytes);
    d->count = fread(words, 4, d->bytes / 4, f);
    for (size_t i = 0; i < d->count; i++)
      words[i] = __builtin_bswap32(words[i]);
    d->values = (float *)(void *)words;
  }
  fclose(f);
}

static void BucketDataFree(BucketData *d) {
  if (d->values)
    FreeHeap(d->values, d->bytes);
  memset(d, 0, sizeof *d);
}

/*
** Adds bucket (row r, column c) of the file's data into the strip's buffers of the listed
** outputs.  The file holds, per output of the settings in order, the bucket cut to the
** region with a one-pixel apron; pixels outside the region's apron read as zero.  Apron
** columns shared with the previous bucket of the row are added, and the bottom apron that
** the previous bucket row left in strip rows bucketY and bucketY + 1 is added into rows 0
** and 1 (and cleared there).
*/
static void StripAddBucket(XFrameBuffer *strip, const RenderSettings *s, int32_t r, int32_t c,
                           const BucketData *d, const int32_t *outs, int32_t n) {
  const int32_t bw = s->bucketWidth, bh = s->bucketHeight;
  const int32_t *g = s->region;
  const int32_t bx0 = c * bw, by0 = r * bh;
  const int32_t cx0 = bx0 > g[0] ? bx0 : g[0], cx1 = bx0 + bw - 1 < g[1] ? bx0 + bw - 1 : g[1];
  const int32_t cy0 = by0 > g[2] ? by0 : g[2], cy1 = by0 + bh - 1 < g[3] ? by0 + bh - 1 : g[3];
  const int64_t W = cx1 >= cx0 ? (int64_t)cx1 - cx0 + 3 : 0, H = cy1 >= cy0 ? (int64_t)cy1 - cy0 + 3 : 0;
  for (int32_t m = 0; m < n; m++) {
    const int32_t o = outs[m];
    XObject rb = gRSrv.stripBuffers[o];
    const int32_t comps = OutputTypeChannels(s->outputs[o].type);
    if (!rb || (comps != 1 && comps != 3))
      continue;
    int64_t offset = 0; /* this output's block: after every earlier output's */
    for (int32_t i = 0; i < o; i++)
      offset += (int64_t)s->outputs[i].components * W * H;
    for (int32_t j = 0; j <= bh + 1; j++) {
      const int32_t y = j + by0 - 1;
      if (y > s->height)
        break;
      float *line = (float *)((LineFn)rb->methods[RENDERBUFFER_SLOT_LINE])(rb, j);
      if (!line)
        continue;
      for (int32_t k = 0; k <= bw + 1; k++) {
        const int32_t x = k + bx0 - 1;
        if (x > s->width)
          break;
        float v[3] = {0, 0, 0};
        if (W && H && x >= g[0] - 1 && x <= g[1] + 1 && y >= g[2] - 1 && y <= g[3] + 1) {
          const int64_t at = offset + ((int64_t)(y - (cy0 - 1)) * W + (x - (cx0 - 1))) * comps;
          for (int32_t q = 0; d->values && at >= 0 && q < comps && (uint64_t)(at + q) < d->count; q++)
            v[q] = d->values[at + q];
        }
        if (x < 0 || x >= s->width)
          continue;
        float *px = line + (size_t)x * comps;
        for (int32_t q = 0; q < comps; q++)
          px[q] = c == 0 || k > 1 ? v[q] : px[q] + v[q];
      }
      if (r > 0 && j < 2 && j + bh <= bh + 1) {
        float *below = (float *)((LineFn)rb->methods[RENDERBUFFER_SLOT_LINE])(rb, j + bh);
        for (int32_t k = c > 0 ? 2 : 1; below && k <= bw + 1; k++) {
          const int32_t x = k + bx0 - 1;
          if (x >= s->width)
            break;
          for (int32_t q = 0; q < comps; q++) {
            line[(size_t)x * comps + q] += below[(size_t)x * comps + q];
            below[(size_t)x * comps + q] = 0.0f;
          }
        }
      }
    }
  }
}

/* Reads bucket row r of every column from the bucket files of the strip's stored-frame
   index and pass into the strip's eye. */
static void StripLoadEye(XFrameBuffer *strip, const RenderSettings *s, int32_t r, int32_t eye,
                         const int32_t *outs, int32_t n) {
  char folder[RENDER_BUCKET_DIR_BYTES], name[64], path[RENDER_BUCKET_DIR_BYTES + 64];
  const int32_t slot = BufferGetSlotIndex(strip), pass = BufferGetPassIndex(strip);
  RenderBucketDirBySlot(slot, folder);
  if (s->renderFlags & 3u)
    BufferSetEyeSide(strip, eye);
  const int32_t cols = (s->width + s->bucketWidth - 1) / s->bucketWidth;
  for (int32_t c = 0; c < cols; c++) {
    RenderBucketFileName(name, sizeof name, s->renderFlags, eye, slot, pass, r, c);
    snprintf(path, sizeof path, "%s/%s", folder, name);
    BucketData d;
    BucketDataRead(path, &d);
    StripAddBucket(strip, s, r, c, &d, outs, n);
    BucketDataFree(&d);
  }
}

static void StripLoadRow(XFrameBuffer *strip, const RenderSettings *s, int32_t r,
                         const int32_t *outs, int32_t n) {
  if (!(s->renderFlags & 3u)) {
    StripLoadEye(strip, s, r, 0, outs, n);
    return;
  }
  int32_t side = 0, display = 0, composite = 0;
  BufferGetEyeSide(strip, &side);
  BufferStereoEyeDisplay(strip, &display);
  BufferStereoComposite(strip, &composite);
  const int32_t recordEye = gRSrv.current ? gRSrv.current->eye : RSRV_EYE_LEFT;
  if (recordEye == RSRV_EYE_LEFT && (display == 0 || display == 2))
    StripLoadEye(strip, s, r, 0, outs, n);
  else
    StripLoadEye(strip, s, r, 1, outs, n);
  if (display == 2 && composite != 0 && recordEye == RSRV_EYE_LEFT)
    StripLoadEye(strip, s, r, 1, outs, n);
  BufferSetEyeSide(strip, side);
}

/*
** Makes image line y present in the strip and answers its strip row, or -1.  A bucket row
** r covers image rows r x bucketY - 1 to (r + 1) x bucketY - 2 (to the frame's end for
** the last).  A row loaded out of order first loads the row above it, whose bottom apron
** its top rows need.
*/
static int32_t StripRow(XFrameBuffer *strip, const RenderSettings *s, int32_t y,
                        const int32_t *outs, int32_t n) {
  const int32_t bh = s->bucketHeight;
  if (!strip || !s || bh < 1 || s->bucketWidth < 1 || y < 0 || y >= s->height)
    return -1;
  if (y < gRSrv.stripRows[0] || y > gRSrv.stripRows[1]) {
    const int32_t r = (y + 1) / bh, rows = (s->height + bh - 1) / bh;
    const int32_t before = gRSrv.stripRows[0] < 0 ? -1 : (gRSrv.stripRows[0] + 1) / bh;
    if (r > 0 && before != r - 1)
      StripLoadRow(strip, s, r - 1, outs, n);
    StripLoadRow(strip, s, r, outs, n);
    gRSrv.stripRows[0] = r * bh - 1;
    gRSrv.stripRows[1] = r + 1 == rows ? (r + 1) * bh - 1 : (r + 1) * bh - 2;
  }
  return y - gRSrv.stripRows[0];
}

void *OutputListBucketLine(void *data, ImagePixelFormat format, int32_t y) {
  XFrameBuffer *strip = (XFrameBuffer *)data;
  const RenderSettings *s = gList.settings;
  const int32_t row = StripRow(strip, s, y, gList.outputs, gList.count);
  return row < 0 ? NULL : ListLine(strip, format, y, row);
}

const float *LayerBucketLine(XFrameBuffer *strip, XObject renderBuffer, int32_t output,
                             ImagePixelFormat format, int32_t y) {
  const RenderSettings *s = strip ? XFrameBufferRenderSettings(strip) : NULL;
  if (!s)
    return NULL;
  int32_t outs[RENDER_MAX_OUTPUTS];
  for (int32_t i = 0; i < s->outputCount && i < RENDER_MAX_OUTPUTS; i++)
    outs[i] = i;
  const int32_t row = StripRow(strip, s, y, outs, s->outputCount);
  return row < 0 ? NULL : OneLayerLine(strip, renderBuffer, output, format, y, row);
}

static const float *LayerBucketLineCallback(XFrameBuffer *fb, XObject renderBuffer, int32_t output,
                                            int32_t y, int32_t option) {
  return LayerBucketLine(fb, renderBuffer, output, (ImagePixelFormat)option, y);
}

/* ---- Image attributes -------------------------------------------------------------------------- */

static void FloatAttr(Image image, const char *name, double v) {
  ImageAddAttribute(image, name, "float", &v);
}

void SavedImageAttributes(void *data, Image image) {
  if (RenderSlaveMode())
    return;
  XFrameBuffer *fb = (XFrameBuffer *)data;
  const RenderSettings *s = fb && XFrameBufferRenderSettings(fb) ? XFrameBufferRenderSettings(fb)
                                                                 : gRSrv.settings;
  if (!s || !image)
    return;
  const int32_t main = gRSrv.progressOutput >= 0 && gRSrv.progressOutput < s->outputCount
                           ? gRSrv.progressOutput
                           : 0;
  const RenderOutputProcess *p = s->outputCount > 0 ? &s->outputs[main].process : NULL;
  FloatAttr(image, "DPI", s->dpi);
  FloatAttr(image, "pixelAspect", s->pixelAspect);
  FloatAttr(image, "focusDist", s->focusDistance);
  FloatAttr(image, "aperture", s->fStop);
  FloatAttr(image, "ISO", p ? p->iso : 0.0);
  FloatAttr(image, "exposureTime", s->shutterSeconds);
  if (s->region[0] != 0 || s->region[1] != s->width - 1 || s->region[2] != 0 ||
      s->region[3] != s->height - 1) {
    static const char *const kNames[4] = {"regionX0", "regionX1", "regionY0", "regionY1"};
    for (int i = 0; i < 4; i++)
      ImageAddAttribute(image, kNames[i], "integer", &s->region[i]);
  }
  FloatAttr(image, "gamma", p ? p->gamma : 1.0);
}

/* ---- Saving ------------------------------------------------------------------------------------ */

void RenderSaveBegin(int32_t width) {
  assert(!gList.busy && "one save at a time");
  gList.busy = 1;
  LineBuffer(2 * width);
}

void RenderSaveEnd(void) {
  PreviewDrop();
  gList.busy = 0;
  gList.imageWidth = 0;
  FreeLineBuffer();
  FreeAhead();
  FreeGammaTables();
}

static void EndSave(void) { RenderSaveEnd(); }

static void DestroyStrip(void *strip) {
  if (gRSrv.stripFrameBuffer == strip) {
    gRSrv.stripFrameBuffer = NULL;
    memset(gRSrv.stripBuffers, 0, sizeof gRSrv.stripBuffers);
  }
  XFrameBufferDestroy((XFrameBuffer *)strip);
}

static void ReleaseStrip(XFrameBuffer *strip) { DestroyStrip(strip); }

/*
** The strip frame buffer of fb's stored-frame index and pass, showing fb's eyes: its
** destruction armed in the caller's frame.  Raises what the frame buffer raises.
*/
static XFrameBuffer *StripFor(XFrameBuffer *fb, const RenderSettings *s) {
  XFrameBuffer *strip = NULL;
  FrameBufferCreateWithOutputs((RenderSettings *)s, BufferGetSlotIndex(fb), BufferGetPassIndex(fb),
                               &strip);
  CkptArm1(1, DestroyStrip, strip);
  int32_t stereo = 0, value = 0;
  BufferIsStereo(fb, &stereo);
  if (stereo) {
    if (BufferStereoEyeDisplay(fb, &value) == 0)
      BufferSetStereoEyeDisplay(strip, value);
    if (BufferStereoComposite(fb, &value) == 0)
      BufferSetStereoComposite(strip, value);
    if (BufferGetEyeSide(fb, &value) == 0)
      BufferSetEyeSide(strip, value);
  }
  return strip;
}

static int32_t ImageWidth(XFrameBuffer *fb, int32_t width) {
  int32_t stereo = 0, display = 0, composite = 0;
  BufferIsStereo(fb, &stereo);
  BufferStereoEyeDisplay(fb, &display);
  BufferStereoComposite(fb, &composite);
  return stereo && display == 2 && (composite == 7 || composite == 9) ? 2 * width : width;
}

/* Puts back the colour mapping an output had before a save, releasing the save's own. */
static void RestoreMapping(void *process, void *previous) {
  RenderOutputProcess *o = (RenderOutputProcess *)process;
  if (o->colorMapping && o->colorMapping != previous)
    XObjectRelease((XObject)o->colorMapping);
  o->colorMapping = previous;
}

/*
** Gives output i of s the colour mapping for saving with the saver format until the armed
** save ends or raises, when the mapping the output had comes back and the save's own is
** released.  Call it inside a checkpoint.
*/
static void MapOutputForSave(const RenderSettings *s, int32_t i, const char *format) {
  /* The mapping is save-time state of the output; the settings stay as they were after. */
  RenderOutputProcess *process = &const_cast<RenderSettings *>(s)->outputs[i].process;
  void *previous = process->colorMapping;
  CkptArm2(1, RestoreMapping, process, previous);
  process->colorMapping = GetOutputColorSpaceForRenderOutput(&s->outputs[i], format);
}

KxResult SaveOutputImage(XFrameBuffer *fb, int32_t output, const char *path, const char *format,
                         ImagePixelFormat pixelFormat, XObject monitor, XObject message) {
  const RenderSettings *s = XFrameBufferRenderSettings(fb) ? XFrameBufferRenderSettings(fb)
                                                           : gRSrv.settings;
  if (!s || output < 0 || output >= s->outputCount)
    return RDRVe_NOTAVAILABLE;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  RenderSaveBegin(s->width);
  CkptArm0(1, EndSave);
  ReleaseImageField(&gPreview.done);
  MapOutputForSave(s, gList.count > 0 ? gList.outputs[0] : output, format);
  int32_t width = s->width, height = s->height;
  BufferSize(fb, output, &width, &height);
  width = ImageWidth(fb, width);
  int32_t saved;
  if (BufferBucketsOnDisk(fb, output)) {
    XFrameBuffer *strip = StripFor(fb, s);
    saved = ImageSaveIncremental(pixelFormat, width, height, OutputListBucketLine, NULL, strip,
                                 format, path, monitor, message);
  } else {
    gList.imageWidth = width;
    gList.imageFormat = pixelFormat;
    PreviewBegin(width, height, format);
    saved = ImageSaveIncrementalAsAsked(pixelFormat, width, height, SaverListLine, NULL, fb,
                                        format, path, monitor, message);
    if (saved)
      PreviewEnd();
  }
  CkptEnd();
  return saved ? 0 : RDRVe_NOTAVAILABLE;
}

/* How a layered save prepares the outputs. */
enum { LAYERS_AS_THEY_ARE, LAYERS_MAPPED, LAYERS_MAPPED_ALPHA_REFRESHED };

/*
** A layered image of every output of fb.  LAYERS_MAPPED gives each output the colour
** mapping for the format for the length of the save; LAYERS_MAPPED_ALPHA_REFRESHED also
** takes each output's alpha output from fb first.
*/
static KxResult SaveLayeredFb(XFrameBuffer *fb, const RenderSettings *s, const char *path,
                              const char *format, XObject monitor, XObject message,
                              int32_t prepare) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  RenderSaveBegin(s->width);
  CkptArm0(1, EndSave);
  for (int32_t i = 0; prepare != LAYERS_AS_THEY_ARE && i < s->outputCount; i++) {
    if (prepare == LAYERS_MAPPED_ALPHA_REFRESHED)
      const_cast<RenderSettings *>(s)->outputs[i].process.alphaBuffer = BufferAlphaIndex(fb, i);
    MapOutputForSave(s, i, format);
  }
  KxResult rc;
  if (s->renderFlags & RENDERf_BKT_WRITE) {
    XFrameBuffer *strip = StripFor(fb, s);
    rc = XFrameBufferSavePassByLine(strip, ImageWidth(fb, s->width), s->height, format, path,
                                    FrameBufferCreateWithOutputs, ReleaseStrip,
                                    LayerBucketLineCallback, NULL, NULL, monitor, message);
  } else {
    rc = XFrameBufferSavePassByLine(fb, ImageWidth(fb, s->width), s->height, format, path, NULL,
                                    NULL, LayerLineCallback, NULL, NULL, monitor, message);
  }
  CkptEnd();
  return rc;
}

/*
** The frame's layered image: every output of fb saved into path with the job's format.  A
** save that moved the frame buffer on to another pass recalls the stored frame's pass it
** started with into the current frame buffer, which keeps that pass's name; the progress
** image then shows the current frame buffer.  Result: that of the layered save.
*/
static KxResult SaveLayeredImage(XObject job, XFrameBuffer *fb, const RenderSettings *s,
                                 const char *path, const char *format) {
  const int32_t slot = BufferGetSlotIndex(fb), pass = BufferGetPassIndex(fb);
  KxResult rc = SaveLayeredFb(fb, s, path, format, NULL, NULL, LAYERS_MAPPED_ALPHA_REFRESHED);
  if (!gRSrv.frameBuffer || BufferGetPassIndex(gRSrv.frameBuffer) != pass) {
    if (FrameRecall(NULL, slot, pass, 0, NULL) && gRSrv.passName)
      BufferSetRenderPassName(gRSrv.frameBuffer, gRSrv.passName);
  }
  RendProg_UpdateProgressFrame(job);
  return rc;
}

KxResult RenderSaveStatus(void) { return __atomic_load_n(&gRSrv.saveStatus, __ATOMIC_RELAXED); }

/* Why the job's saving failed, for the user: the first failure is kept (bucket workers
   may fail at once: the first to claim the text writes it). */
static char gSaveMessage[2048];
static int32_t gSaveMessageClaimed;

const char *RenderSaveMessage(void) {
  return __atomic_load_n(&gSaveMessageClaimed, __ATOMIC_ACQUIRE) == 2 ? gSaveMessage : "";
}

static void NoteFailure(KxResult code, const char *format, va_list args) {
  if (KX_FAILED(code))
    __atomic_store_n(&gRSrv.saveStatus, code, __ATOMIC_RELAXED);
  int32_t free = 0;
  if (!__atomic_compare_exchange_n(&gSaveMessageClaimed, &free, 1, 0, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return;
  vsnprintf(gSaveMessage, sizeof gSaveMessage, format, args);
  __atomic_store_n(&gSaveMessageClaimed, 2, __ATOMIC_RELEASE);
}

/* Fails the save with code: the render stops and the first reason is kept. */
static void SaveFailed(KxResult code, const char *format, ...) {
  RenderAbort(1);
  va_list args;
  va_start(args, format);
  NoteFailure(code, format, args);
  va_end(args);
}

void RenderWriteFailed(KxResult code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  NoteFailure(code, format, args);
  va_end(args);
}

/* The reason a saver left: the system's error when it set one, else its refusal. */
static const char *SaverReason(int error, const char *format, char *buffer, size_t size) {
  if (error)
    snprintf(buffer, size, "%s", strerror(error));
  else
    snprintf(buffer, size, "the \"%s\" saver refused it", format ? format : "");
  return buffer;
}

/* The files the job's saves wrote, in order: each path with the output, frame, eye and pass
   it was saved for, so that no later save of the job writes over it.  The list grows with
   the job; previews are kept for the first RENDER_SAVED_PREVIEWS files only. */
typedef struct SavedFile {
  char *text;      /* path, output name and pass name, each terminated, in one block */
  size_t size;     /* of text */
  const char *output, *pass;
  int32_t type, frame, eye;
  Image preview;
} SavedFile;

static struct {
  SavedFile *files;
  int32_t count, capacity;
  Ord byPath;         /* the files' indices plus one, sorted by path */
  const char *sought; /* the path a lookup seeks, the key -1 */
} gSaved;

/* The path of a key of gSaved.byPath: a file's index plus one, or -1 for the sought path. */
static const char *SavedKeyPath(const void *key) {
  const intptr_t k = (intptr_t)key;
  return k < 0 ? gSaved.sought : gSaved.files[k - 1].text;
}

static int CompareSavedPaths(const void *a, const void *b) { return strcmp(SavedKeyPath(a), SavedKeyPath(b)); }

/* Room for one more file; false when the memory cannot be had. */
static bool SavedRoom(void) {
  if (gSaved.count < gSaved.capacity)
    return true;
  const int32_t capacity = gSaved.capacity ? gSaved.capacity * 2 : 16;
  SavedFile *files = (SavedFile *)AllocHeap((size_t)capacity * sizeof(SavedFile));
  if (!files)
    return false;
  if (gSaved.count)
    memcpy(files, gSaved.files, (size_t)gSaved.count * sizeof(SavedFile));
  FreeHeap(gSaved.files, (size_t)gSaved.capacity * sizeof(SavedFile));
  gSaved.files = files;
  gSaved.capacity = capacity;
  return true;
}

/*
** A file the job's saves wrote, with the preview its save kept (null: none; taken over), the
** output it holds (null for a layered image), the frame number and eye of its name and the
** pass name.  A file the list has no memory for fails the save: the job could not tell which
** files it wrote.
*/
/* Enters the file after the list's last (its text set) in the index by path; false when the
   index cannot grow. */
static bool IndexSaved(void) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return false;
  }
  OrdInsert(&gSaved.byPath, (void *)(intptr_t)(gSaved.count + 1), CompareSavedPaths);
  CkptEnd();
  return true;
}

static void SavedNoRoom(const char *path, Image *preview) {
  ReleaseImageField(preview);
  SaveFailed(KXe_OUTOFMEMORY, "\"%s\" was saved, but the list of saved files ran out of memory", path);
}

static void NoteSaved(const char *path, int32_t type, Image preview, const char *output,
                      int32_t frame, int32_t eye, const char *pass) {
  const size_t lp = strlen(path) + 1, lo = strlen(output ? output : "") + 1,
               ls = strlen(pass ? pass : "") + 1;
  char *text = SavedRoom() ? (char *)AllocHeap(lp + lo + ls) : NULL;
  if (!text) {
    SavedNoRoom(path, &preview);
    return;
  }
  memcpy(text, path, lp);
  memcpy(text + lp, output ? output : "", lo);
  memcpy(text + lp + lo, pass ? pass : "", ls);
  if (gSaved.count >= RENDER_SAVED_PREVIEWS)
    ReleaseImageField(&preview);
  SavedFile *f = &gSaved.files[gSaved.count];
  f->text = text; /* the index's comparison reads it */
  if (!IndexSaved()) {
    FreeHeap(text, lp + lo + ls);
    SavedNoRoom(path, &preview);
    return;
  }
  gSaved.count++;
  f->size = lp + lo + ls;
  f->output = output ? text + lp : NULL;
  f->pass = text + lp + lo;
  f->type = type;
  f->frame = frame;
  f->eye = eye;
  f->preview = preview;
}

/* The preview the last SaveOutputImage kept, for the caller. */
static Image TakePreview(void) {
  Image preview = gPreview.done;
  gPreview.done = NULL;
  return preview;
}

Image RenderSavedPreview(int32_t index) {
  return index >= 0 && index < gSaved.count && gSaved.files[index].preview
             ? (Image)XObjectAddRef(gSaved.files[index].preview)
             : NULL;
}

void RenderSavePreviewsFree(void) {
  for (int32_t i = 0; i < gSaved.count; i++)
    ReleaseImageField(&gSaved.files[i].preview);
  ReleaseImageField(&gPreview.done);
}

void RenderSavedFilesFree(void) {
  RenderSavePreviewsFree();
  for (int32_t i = 0; i < gSaved.count; i++)
    FreeHeap(gSaved.files[i].text, gSaved.files[i].size);
  FreeHeap(gSaved.files, (size_t)gSaved.capacity * sizeof(SavedFile));
  OrdFree(&gSaved.byPath);
  gSaved.files = NULL;
  gSaved.count = gSaved.capacity = 0;
}

int32_t RenderSavedCount(void) { return gSaved.count; }

const char *RenderSavedPath(int32_t index) {
  return index >= 0 && index < gSaved.count ? gSaved.files[index].text : NULL;
}

int32_t RenderSavedType(int32_t index) {
  return index >= 0 && index < gSaved.count ? gSaved.files[index].type : -1;
}

/* The saved file of the job at path; -1 when the job saved none there. */
static int32_t SavedAt(const char *path) {
  gSaved.sought = path;
  const int i = OrdLookup(&gSaved.byPath, (const void *)(intptr_t)-1, CompareSavedPaths);
  return i < 0 ? -1 : (int32_t)(intptr_t)OrdAt(&gSaved.byPath, i) - 1;
}

/* An output of a frame as the user knows it: "name" of frame 3 (left eye), pass "p". */
static void DescribeSave(char *out, size_t size, const char *output, int32_t frame, int32_t eye,
                         const char *pass) {
  snprintf(out, size, "\"%s\" of frame %d%s%s%s%s", output ? output : "", (int)frame,
           eye == 0 ? " (left eye)" : eye == 1 ? " (right eye)" : "", pass && *pass ? ", pass \"" : "",
           pass && *pass ? pass : "", pass && *pass ? "\"" : "");
}

/* The file extension of a saver: the file type's, else the format name in lower case. */
static void Extension(const char *cls, const char *format, char *out, size_t size) {
  const char *ext = FileTypeLookup(cls, format, 2);
  if (ext && *ext && !strchr(ext, '*')) {
    snprintf(out, size, "%s", ext);
    return;
  }
  if (format && !strcmp(format, IMAGE_TARGA_FORMAT)) {
    snprintf(out, size, "tga");
    return;
  }
  size_t n = 0;
  for (const char *c = format ? format : ""; *c && n + 1 < size; c++)
    if (*c != '$')
      out[n++] = (char)(*c >= 'A' && *c <= 'Z' ? *c + 32 : *c);
  out[n] = 0;
}

/*
** Resolves the "." and ".." parts of path by its text, in place (a path of size bytes): a
** scene's pattern that climbs out of a folder, "a/b/../c", names "a/c" whether or not "a/b"
** exists, so its save neither fails for want of "a/b" nor makes that folder.  Repeated "/"
** become one; ".." at the root stays there, and a relative path keeps the ".." it begins
** with.
*/
static void ResolveDots(char *path, size_t size) {
  char text[4096];
  snprintf(text, sizeof text, "%s", path);
  char *const start = path + (text[0] == '/');
  char *out = start, *floor = start; /* ".." takes back no part before floor */
  for (const char *p = text + (text[0] == '/'); *p;) {
    const size_t n = strcspn(p, "/");
    const int dots = n == 2 && p[0] == '.' && p[1] == '.';
    if (n == 0 || (n == 1 && p[0] == '.')) {
      p += n ? n : 1;
      continue;
    }
    if (dots && out > floor) {
      while (out > floor && out[-1] != '/')
        out--;
      if (out > floor)
        out--;
    } else if (!dots || start == path) {
      if (out > start && (size_t)(out - path) + 1 < size)
        *out++ = '/';
      const size_t room = size - 1 - (size_t)(out - path);
      memcpy(out, p, n < room ? n : room);
      out += n < room ? n : room;
      if (dots)
        floor = out;
    }
    p += n;
  }
  *out = 0;
}

/* Whether path is the file the running job's scene was read from, under any name (a link to
   it too): a save there would replace the scene. */
static int32_t IsSceneFile(const char *path) {
  Cinema *scene = gRSrv.running && gRSrv.renderItem ? CineItemContext(gRSrv.renderItem) : NULL;
  const char *file = scene ? CinemaFilename(scene) : NULL;
  struct stat a, b;
  return file && *file && stat(path, &a) == 0 && stat(file, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

/* Makes the folder of path when it names one. */
static void MakeFolder(const char *path) {
  char folder[4096];
  snprintf(folder, sizeof folder, "%s", path);
  char *slash = strrchr(folder, '/');
  if (!slash || slash == folder)
    return;
  *slash = 0;
  if (FileTestType(folder) != 2)
    FileMakeDir(folder);
}

typedef KxResult (*MovieOpenFn)(XObject self, const char *path, int32_t width, int32_t height);
typedef KxResult (*MovieRateFn)(XObject self, int32_t rate);
typedef KxResult (*MovieAddFn)(XObject self, Image image);

typedef KxResult (*MovieCloseFn)(XObject self);
typedef KxResult (*MovieTimingFn)(XObject self, XObject timing);
typedef KxResult (*MovieRangeFn)(XObject self, double first, double last, XObject *timing);

/* The scene's timing service: slot 12 makes the timing object of a range of seconds. */
#define RSRV_TIMING_IID_TEXT "42F4A65B-A5BE-4C77-8A66-3C1B245C6BB0"
#define RSRV_TIMING_SLOT_RANGE 12

static void ReleaseObjectArm(void *object) { XObjectRelease((XObject)object); }

void RenderMovieOpen(XObject job, int32_t turntable) {
  gRSrv.movieStarted = 0;
  if (gRSrv.movie) {
    XObjectRelease(gRSrv.movie);
    gRSrv.movie = NULL;
  }
  const char *name = gRSrv.outputFormat;
  if (!name || !*name || !HostTestServer(MOVIE_ALIAS, name))
    return;
  int32_t rate = (int32_t)TimeGlobalFPS();
  if (turntable) {
    int32_t asked = 0;
    KxResult rc = ((const RenderJobMethods *)(const void *)job->methods)->GetMovieFrameRate(job, &asked);
    if (KX_FAILED(rc) && rc != KXe_NOTIMPL)
      CkptThrow(rc);
    if (KX_SUCCEEDED(rc) && asked >= 1)
      rate = asked;
  }
  Server *server = HostLookupServer(MOVIE_ALIAS, name, 0);
  if (!server)
    CkptThrow(RSRVe_FAILED);
  gRSrv.movie = ServerAllocateIfc(server, GUIDLookup(MOVIE_IID_TEXT));
  gRSrv.movieRate = rate;
}

void RenderMovieClose(int32_t timed, int32_t first, int32_t last) {
  XObject movie = gRSrv.movie;
  gRSrv.movie = NULL;
  if (movie && gRSrv.movieStarted) {
    if (timed) {
      /* The timing object is optional: whatever fails here leaves the movie without it. */
      if (CKPT_BEGIN()) {
        CkptSuckCode(NULL);
      } else {
        XObject service = GlobalService(GUIDLookup(RSRV_TIMING_IID_TEXT));
        if (service)
          CkptArm1(1, ReleaseObjectArm, service);
        XObject timing = NULL;
        const double fps = TimeGlobalFPS();
        if (service && KX_SUCCEEDED(XCOM_METHOD(service, RSRV_TIMING_SLOT_RANGE, MovieRangeFn)(
                           service, first / fps, last / fps, &timing)) &&
            timing) {
          XCOM_METHOD(movie, MOVIE_SLOT_TIMING, MovieTimingFn)(movie, timing);
          XObjectRelease(timing);
        }
        CkptEnd();
      }
    }
    XCOM_METHOD(movie, MOVIE_SLOT_CLOSE, MovieCloseFn)(movie);
  }
  gRSrv.movieStarted = 0;
  gRSrv.movieRate = 0;
  XObjectRelease(movie);
}

static void ReleaseImage(void *image) { XObjectRelease((Image)image); }

/*
** Appends the progress output of fb to the job's movie, opening the movie at its first
** frame.  A movie that cannot be opened is released and forgotten, aborts the render and
** leaves 0x80000009 as the save status; an output that is not one or three channels
** leaves 0x80000000.
*/
static void SaveMovieFrame(XFrameBuffer *fb, RenderSettings *s) {
  const int32_t out =
      gRSrv.progressOutput >= 0 && gRSrv.progressOutput < s->outputCount ? gRSrv.progressOutput : 0;
  const int32_t alpha = OutputTypeChannels(s->outputs[out].type) == 3 ? BufferAlphaIndex(fb, out) : -1;
  if (KX_FAILED(RenderOutputListSet(s, out, alpha))) {
    gRSrv.saveStatus = RSRVe_FAILED;
    return;
  }
  XObject movie = gRSrv.movie;
  if (!gRSrv.movieStarted) {
    const char *path = gRSrv.outputPath ? gRSrv.outputPath : "";
    if (KX_FAILED(XCOM_METHOD(movie, MOVIE_SLOT_OPEN, MovieOpenFn)(movie, path, s->width,
                                                                   s->height))) {
      gRSrv.movie = NULL;
      XObjectRelease(movie);
      RenderAbort(1);
      gRSrv.saveStatus = RSRVe_MOVIE;
      return;
    }
    XCOM_METHOD(movie, MOVIE_SLOT_FRAMERATE, MovieRateFn)(movie, gRSrv.movieRate);
    gRSrv.movieStarted = 1;
  }
  if (CKPT_BEGIN()) {
    gRSrv.saveStatus = CkptLatchCode();
    return;
  }
  RenderSaveBegin(s->width);
  CkptArm0(1, EndSave);
  /* The movie's frames are mapped as the default image format's would be. */
  MapOutputForSave(s, out, ImageGetDefaultFormat());
  Image image;
  if (BufferBucketsOnDisk(fb, out)) {
    XFrameBuffer *strip = StripFor(fb, s);
    image = ImageCreateIncremental(gList.format, s->width, s->height, OutputListBucketLine, strip,
                                   NULL);
  } else {
    image = ImageCreateIncremental(gList.format, s->width, s->height, OutputListLine, fb, NULL);
  }
  if (!image)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ReleaseImage, image);
  if (KX_FAILED(XCOM_METHOD(movie, MOVIE_SLOT_ADDFRAME, MovieAddFn)(movie, image)))
    gRSrv.saveStatus = RSRVe_FAILED;
  CkptEnd();
}

/* The name pattern of single images from the settings' own (or none): that when it has two
   characters or more, else the default one for turntables and movies and "[<none>]" for the
   other jobs. */
static const char *SinglePattern(const char *own) {
  return own && strlen(own) >= 2                    ? own
         : gRSrv.jobKind == 2 || gRSrv.jobKind == 3 ? DEFAULT_PATTERN
                                                    : "[<none>]";
}

/* The name pattern of layered images from the settings' own: that, else the default one. */
static const char *LayeredPattern(const char *own) {
  return own && strlen(own) >= 2 ? own : DEFAULT_PATTERN;
}

/* The frame number of the names of the files saved for record (none: the settings' frame):
   a turntable's files are numbered by its step, as every step renders the same frame. */
static int32_t FileFrame(const RenderSettings *s, const PendingFrame *record) {
  return gRSrv.jobKind == 2 || gRSrv.jobKind == 3 ? gRSrv.turntableStep : record ? record->frame : s->frame;
}

/* The eye of the names of the files saved for record: -1 for a mono frame, else 0 or 1. */
static int32_t FileEye(int32_t stereo, const PendingFrame *record) {
  return !stereo ? -1 : record && record->eye == RSRV_EYE_RIGHT;
}

/* The job's format when it names a layered-image saver, else null. */
static const char *LayeredFormat(void) {
  const char *format = gRSrv.outputFormat;
  return format && SaverFormatIndex("layeredimage", format) >= 0 ? format : NULL;
}

/* The base name, saver and extension (ext, of size bytes) of output o's file in a save whose
   base is the job's (explicitName) or the output's own file name; 0 when o gets no file.  The
   saver is the output's own, else the job's, else Targa. */
static int32_t OutputFile(const RenderOutput *o, const char *base, int32_t explicitName,
                          const char **file, const char **format, char *ext, size_t size) {
  const char *job = gRSrv.outputFormat;
  *file = explicitName ? base : o->fileName;
  if (!*file || !**file)
    return 0;
  *format = o->format && *o->format ? o->format : job && *job ? job : IMAGE_TARGA_FORMAT;
  Extension("image", *format, ext, size);
  return 1;
}

/*
** The path of a saved file into path (size bytes): file (or nothing) and pattern expanded for
** the frame, eye, pass and output name (none for a layered image), then "." and ext, its "."
** and ".." parts read by its text; 0 when the pattern cannot be expanded or the path does
** not fit.
*/
static int32_t FilePath(char *path, size_t size, const char *file, const char *pattern, int32_t frame,
                        int32_t eye, const char *pass, const char *output, const char *ext) {
  char name[4160];
  snprintf(name, sizeof name, "%s%s", file ? file : "", pattern);
  if (!RenderOutputPath(path, size, name, frame, eye, pass, output, ext))
    return 0;
  ResolveDots(path, size);
  return 1;
}

/* Fails the save of output (null: the layered image) to path, the scene file. */
static void SceneFileReached(const char *output, const char *path) {
  if (output)
    SaveFailed(RSRVe_FAILED, "the output \"%s\" would be saved to \"%s\", the scene file itself: the scene is kept",
               output, path);
  else
    SaveFailed(RSRVe_FAILED, "the layered image would be saved to \"%s\", the scene file itself: the scene is kept",
               path);
}

/* A walk of the outputs that get files: visit(data, output index) answers non-zero to stop. */
typedef int32_t (*OutputVisitFn)(void *data, int32_t output);

/* Visits the outputs of s that RenderOutputFileList lists (withNames: only those with file
   names of their own), in order; the list is freed however the walk ends (a raise goes on to
   the caller's frame). */
static void ForEachOutputFile(const RenderSettings *s, int32_t withNames, OutputVisitFn visit, void *data) {
  Ord list;
  OrdInit(&list);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeOrdArm, &list);
  RenderOutputFileList(s, &list, withNames);
  for (uint32_t k = 0; k < list.count; k++)
    if (visit(data, (int32_t)(intptr_t)list.elements[k]))
      break;
  CkptEnd();
}

/* The single images of one frame's save: what names their files. */
typedef struct FrameImages {
  RenderSettings *s;
  XFrameBuffer *fb;
  const char *base; /* the job's base path, when it names the files */
  int32_t explicitName, frame, eye;
  const char *pattern;
} FrameImages;

/* Saves output i of the frame as its own image; non-zero when the save failed and the frame's
   saving ends. */
static int32_t SaveOneImage(void *data, int32_t i) {
  const FrameImages *q = (const FrameImages *)data;
  const RenderSettings *s = q->s;
  const RenderOutput *o = &s->outputs[i];
  char path[4096], ext[64];
  if (KX_FAILED(RenderOutputListSet(s, i, OutputTypeChannels(o->type) == 3 ? BufferAlphaIndex(q->fb, i) : -1)))
    return 0;
  const char *file, *format;
  if (!OutputFile(o, q->base, q->explicitName, &file, &format, ext, sizeof ext))
    return 0;
  if (!FilePath(path, sizeof path, file, q->pattern, q->frame, q->eye, gRSrv.passName, o->name, ext)) {
    SaveFailed(RSRVe_FAILED, "the output \"%s\" has a file name pattern that cannot be expanded: \"%s\"",
               o->name, q->pattern);
    return 1;
  }
  if (IsSceneFile(path)) {
    SceneFileReached(o->name, path);
    return 1;
  }
  /* No two saves of a job share a file: the later would overwrite the earlier, be they two
     outputs of one frame, two eyes or two frames. */
  const int32_t taken = SavedAt(path);
  if (taken >= 0) {
    const SavedFile *t = &gSaved.files[taken];
    const char *shown = s->outputPattern && *s->outputPattern ? s->outputPattern : q->pattern;
    if (t->frame == q->frame && t->eye == q->eye && strcmp(t->pass, gRSrv.passName ? gRSrv.passName : "") == 0) {
      SaveFailed(RSRVe_FAILED,
                 "the outputs \"%s\" and \"%s\" would both be saved to \"%s\": the file name pattern \"%s\" "
                 "does not tell them apart",
                 t->output, o->name, path, shown);
    } else {
      char earlier[400], later[400];
      DescribeSave(earlier, sizeof earlier, t->output, t->frame, t->eye, t->pass);
      DescribeSave(later, sizeof later, o->name, q->frame, q->eye, gRSrv.passName);
      SaveFailed(RSRVe_FAILED,
                 "the outputs %s and %s would both be saved to \"%s\": the file name pattern \"%s\" "
                 "does not tell them apart",
                 earlier, later, path, shown);
    }
    return 1;
  }
  MakeFolder(path);
  errno = 0;
  if (KX_FAILED(SaveOutputImage(q->fb, i, path, format, gList.format, NULL, NULL))) {
    char why[512];
    SaveFailed(RSRVe_FAILED, "the output \"%s\" could not be saved to \"%s\": %s", o->name, path,
               SaverReason(errno, format, why, sizeof why));
    return 1;
  }
  NoteSaved(path, o->type, TakePreview(), o->name, q->frame, q->eye, gRSrv.passName);
  return 0;
}

static void Sequence_FrameBufferSave(XObject job, const char *base, int32_t explicitName) {
  RenderSettings *s = gRSrv.settings;
  XFrameBuffer *fb = gRSrv.frameBuffer;
  const char *layered = LayeredFormat();
  const int32_t frame = FileFrame(s, gRSrv.current);
  const int32_t eye = FileEye((s->renderFlags & 3u) != 0, gRSrv.current);
  char path[4096], ext[64];
  if (gRSrv.movie) {
    SaveMovieFrame(fb, s);
    return;
  }
  if (layered) {
    Extension("layeredimage", layered, ext, sizeof ext);
    if (!FilePath(path, sizeof path, base, LayeredPattern(s->outputPattern), frame, eye, gRSrv.passName, NULL, ext)) {
      SaveFailed(RSRVe_FAILED, "the layered image has a file name pattern that cannot be expanded: \"%s%s\"",
                 base ? base : "", LayeredPattern(s->outputPattern));
      return;
    }
    if (IsSceneFile(path)) {
      SceneFileReached(NULL, path);
      return;
    }
    MakeFolder(path);
    errno = 0;
    KxResult rc = SaveLayeredImage(job, fb, s, path, layered);
    if (KX_FAILED(rc)) {
      char why[512];
      SaveFailed(rc, "the layered image could not be saved to \"%s\": %s", path,
                 SaverReason(errno, layered, why, sizeof why));
    } else {
      NoteSaved(path, -1, NULL, NULL, frame, eye, gRSrv.passName);
    }
    return;
  }
  FrameImages q = {s, fb, base, explicitName, frame, eye, SinglePattern(s->outputPattern)};
  ForEachOutputFile(s, !explicitName, SaveOneImage, &q);
}

/* What a check of the saves of one frame, eye and pass reads and answers. */
typedef struct SceneCheck {
  const RenderSettings *s;
  const char *pattern; /* the settings' own name pattern */
  const char *base;    /* the job's base path, or null: the outputs' own file names */
  int32_t frame, eye;
  const char *pass;
  int32_t reached;
} SceneCheck;

/* Whether output i's single image in the check would be the scene file (noted when it is). */
static int32_t CheckOneImage(void *data, int32_t i) {
  SceneCheck *q = (SceneCheck *)data;
  const RenderOutput *o = &q->s->outputs[i];
  const char *file, *format;
  char path[4096], ext[64];
  q->reached = OutputFile(o, q->base, q->base != NULL, &file, &format, ext, sizeof ext) &&
               FilePath(path, sizeof path, file, SinglePattern(q->pattern), q->frame, q->eye, q->pass, o->name, ext) &&
               IsSceneFile(path);
  if (q->reached)
    SceneFileReached(o->name, path);
  return q->reached;
}

int32_t RenderSavesReachScene(const PendingFrame *record, const char *pass) {
  const RenderSettings *s = gRSrv.settings;
  if (!s || gRSrv.movie)
    return 0;
  /* The pattern as each frame reads it (the settings get theirs per frame). */
  const char *pattern = RenderGetOutputPattern(gRSrv.renderItem, gRSrv.txcon ? TxConGetEval(gRSrv.txcon) : NULL);
  const char *out = gRSrv.outputPath;
  SceneCheck q = {s, pattern, out && *out && strcmp(out, "*") != 0 ? out : NULL, FileFrame(s, record),
                  FileEye(gRSrv.stereoMode != 0, record), pass, 0};
  const char *layered = LayeredFormat();
  if (!layered) {
    ForEachOutputFile(s, q.base == NULL, CheckOneImage, &q);
    return q.reached;
  }
  char path[4096], ext[64];
  Extension("layeredimage", layered, ext, sizeof ext);
  if (!FilePath(path, sizeof path, q.base, LayeredPattern(pattern), q.frame, q.eye, pass, NULL, ext) ||
      !IsSceneFile(path))
    return 0;
  SceneFileReached(NULL, path);
  return 1;
}

void RenderSaveJobBegin(void) {
  gRSrv.saveStatus = 0;
  RenderSavedFilesFree();
  gSaveMessage[0] = 0;
  __atomic_store_n(&gSaveMessageClaimed, 0, __ATOMIC_RELEASE);
}

void RenderSaveOutputs(XObject job) {
  if (!gRSrv.frameBuffer || !gRSrv.settings)
    return;
  /* Within a job the saves of every frame and eye add up; a save on its own starts afresh. */
  if (!gRSrv.running)
    RenderSaveJobBegin();
  /* A frame rendered without memory it needed is not the scene's: older
  ** files keep their images.  A save on its own asks the last job: what
  ** failed after it, in other work, is not the frame's. */
  if (gRSrv.running ? RSrv_JobLostMemory() : gRSrv.lastJobLostMemory) {
    RenderWriteFailed(KXe_OUTOFMEMORY, "the render ran out of memory: its outputs were not saved");
    return;
  }
  if (job && !RenderSlaveMode())
    RenderJobPostMessage(job, "savingRenderOutputs", "Saving render outputs...");
  const char *out = gRSrv.outputPath;
  const int32_t explicitName = out && *out && strcmp(out, "*") != 0;
  Sequence_FrameBufferSave(job, explicitName ? out : NULL, explicitName);
}

/* ---- The saving slots -------------------------------------------------------------------------- */

KxResult RSrv_FrameSaveImage(XObject frameBuffer, int32_t output, const char *path,
                             const char *format, XObject message, XObject monitor) {
  XFrameBuffer *fb = XFrameBufferFromExport(frameBuffer);
  const RenderSettings *s = fb ? XFrameBufferRenderSettings(fb) : NULL;
  if (!s || output < 0 || output >= s->outputCount)
    return RSRVe_FAILED;
  const int32_t channels = OutputTypeChannels(s->outputs[output].type);
  if (KX_FAILED(RenderOutputListSet(s, output, channels == 3 ? BufferAlphaIndex(fb, output) : -1)))
    return RSRVe_FAILED;
  const KxResult rc = SaveOutputImage(fb, output, path, format, gList.format, monitor, message);
  ReleaseImageField(&gPreview.done);  /* a save on its own is none of the job's files */
  return rc;
}

static KxResult SaveLayered(XObject frameBuffer, const char *path, const char *format,
                            XObject message, XObject monitor, int32_t prepare) {
  XFrameBuffer *fb = XFrameBufferFromExport(frameBuffer);
  const RenderSettings *s = fb ? XFrameBufferRenderSettings(fb) : NULL;
  if (!s || !format || SaverFormatIndex("layeredimage", format) < 0)
    return RSRVe_FAILED;
  return SaveLayeredFb(fb, s, path, format, monitor, message, prepare);
}

KxResult RSrv_FrameSaveLayered(XObject frameBuffer, const char *path, const char *format,
                               XObject message, XObject monitor) {
  return SaveLayered(frameBuffer, path, format, message, monitor, LAYERS_MAPPED);
}

KxResult RSrv_FrameSavePassLayered(XObject frameBuffer, const char *path, const char *format,
                                   XObject message, XObject monitor) {
  KxResult rc = SaveLayered(frameBuffer, path, format, message, monitor, LAYERS_AS_THEY_ARE);
  return KX_FAILED(rc) ? rc : 0; /* a saver's own failure code too, not success */
}

/* Splits base into its stem and extension (without the dot). */
static void SplitBase(const char *base, char *stem, size_t stemSize, char *ext, size_t extSize) {
  snprintf(stem, stemSize, "%s", base ? base : "");
  ext[0] = 0;
  char *dot = strrchr(stem, '.');
  char *slash = strrchr(stem, '/');
  if (dot && (!slash || dot > slash) && dot[1]) {
    snprintf(ext, extSize, "%s", dot + 1);
    *dot = 0;
  }
}

/* The pattern of a stored pass's files: the base without its extension, then the frame's
   output pattern (the default one when it is shorter than two characters). */
static void PassPattern(const char *base, const RenderSettings *s, char *name, size_t size,
                        char *ext, size_t extSize) {
  char stem[4096];
  SplitBase(base, stem, sizeof stem, ext, extSize);
  snprintf(name, size, "%s%s", stem,
           s->outputPattern && strlen(s->outputPattern) >= 2 ? s->outputPattern
                                                             : DEFAULT_PATTERN);
}

/* One stored pass of a save of every pass: the recalled frame buffer, its pass name,
   the pattern of its files and the extension.  Answers 0 to go on with the next pass. */
typedef struct PassSave {
  const char *path, *format;
  XObject message, monitor;
  KxResult result;
  int32_t saved;
  Ord written; /* the paths the save wrote, sorted */
} PassSave;
typedef int32_t (*PassVisitFn)(PassSave *save, XObject fbx, const RenderSettings *s,
                               const char *passName, const char *pattern, const char *ext);

static void FreeStringsArm(void *ord) { OrdFreeAllStrings((Ord *)ord); }

/* Whether out, which RenderOutputPath built (answering built), may take a file of the save:
   its pattern expanded, and no earlier output or pass of the save wrote there (the later
   would overwrite it). */
static int32_t PathFree(const PassSave *save, int32_t built, const char *out) {
  return built && OrdLookupRawString(&save->written, out) < 0;
}

static void ForEachStoredPass(int32_t frame, PassSave *save, PassVisitFn visit) {
  OrdInit(&save->written);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeStringsArm, &save->written);
  for (int32_t pass = 0; RSrv_FrameTestRecall(frame, pass) == 0; pass++) {
    XObject fbx = NULL;
    if (RSrv_FrameRecall(frame, pass, save->monitor, &fbx) != 0)
      break;
    XFrameBuffer *fb = XFrameBufferFromExport(fbx);
    const RenderSettings *s = XFrameBufferRenderSettings(fb);
    char passName[512] = "", ext[64], name[4200];
    BufferGetRenderPassName(fb, passName);
    PassPattern(save->path, s, name, sizeof name, ext, sizeof ext);
    const int32_t stop = visit(save, fbx, s, passName, name, ext);
    XObjectRelease(fbx);
    if (stop)
      break;
  }
  CkptEnd();
}

static int32_t SaveImages(PassSave *q, XObject fbx, const RenderSettings *s, const char *passName,
                          const char *pattern, const char *ext) {
  int32_t display = 0;
  BufferStereoEyeDisplay(XFrameBufferFromExport(fbx), &display);
  const int32_t eye = (s->renderFlags & 3u) ? (display == 2 ? -1 : display) : -1;
  char out[4096];
  /* Every output is tried; the pass answers the first failure, else the last save's code. */
  for (int32_t j = 0; j < s->outputCount; j++) {
    const int32_t built = RenderOutputPath(out, sizeof out, pattern, 0, eye, passName, s->outputs[j].name, ext);
    const int32_t channels = OutputTypeChannels(s->outputs[j].type);
    const KxResult rc = (channels == 1 || channels == 3) && PathFree(q, built, out)
                            ? RSrv_FrameSaveImage(fbx, j, out, q->format, q->message, q->monitor)
                            : RSRVe_FAILED;
    if (!KX_FAILED(rc))
      OrdInsertRawString(&q->written, out, 1);
    if (j == 0 || !KX_FAILED(q->result))
      q->result = rc;
  }
  return KX_FAILED(q->result);
}

KxResult RSrv_FrameSavePassesAsImages(int32_t frame, const char *path, const char *format,
                                      XObject message, XObject monitor) {
  PassSave q = {path, format, message, monitor, RSRVe_FAILED, 0, {}};
  ForEachStoredPass(frame, &q, SaveImages);
  return q.result;
}

static int32_t SaveLayers(PassSave *q, XObject fbx, const RenderSettings *s, const char *passName,
                          const char *pattern, const char *ext) {
  (void)s;
  if (!q->format || SaverFormatIndex("layeredimage", q->format) < 0)
    return 1;
  const int32_t eye = gRSrv.current && gRSrv.current->eye != RSRV_EYE_MONO ? gRSrv.current->eye
                                                                          : -1;
  char out[4096];
  const int32_t built = RenderOutputPath(out, sizeof out, pattern, 0, eye, passName, NULL, ext);
  /* A pass that could not be saved ends the walk with its failure. */
  q->result = PathFree(q, built, out) ? RSrv_FrameSavePassLayered(fbx, out, q->format, q->message, q->monitor)
                                      : RSRVe_FAILED;
  q->saved = !KX_FAILED(q->result);
  if (q->saved)
    OrdInsertRawString(&q->written, out, 1);
  return !q->saved;
}

KxResult RSrv_FrameSavePassesAsLayeredImages(int32_t frame, const char *path, const char *format,
                                             XObject message, XObject monitor) {
  PassSave q = {path, format, message, monitor, 0, 0, {}};
  ForEachStoredPass(frame, &q, SaveLayers);
  if (KX_FAILED(q.result))
    return q.result;
  return q.saved ? 0 : RSRVe_FAILED;
}
