/*
** Image utilities: the unit's start-up, compositing, antialiased lines,
** fractional pixel reads and the level sizes (see iutils.h).
*/
#include <math.h>
#include <string.h>

#include "brevik/exotype.h"
#include "brevik/plug.h"
#include "brevik/port.h"
#include "brevik/umath.h"
#include "iutils/iutilsint.h"

// Holds the unit's shared state, starts and stops what the MIP maps depend on, and does pixel work
// straight on images. Code that may raise runs between CKPT_BEGIN and CkptEnd: an action armed
// with 0 runs only on failure, one armed with 1 also runs at CkptEnd. So the start-up arms its
// undo steps with 0, while compositing and line drawing arm the release of their writable
// interface with 1 and turn a raised failure into a returned code. IUtilStartup has to succeed
// before a MIP map is made, because maps use the list, the lock and the interface id it sets.
IUtilState gIUtil;

void IUtilReleaseArm(void *object) { XObjectRelease((XObject)object); }

// With armed set, the caller must be inside a checkpoint and must not give the semaphore back
// itself; unarmed, it must call IUtilSemGive on each way out.
void IUtilSemTake(MTSemaphore semaphore, int armed) {
  MTSemaphoreWait(semaphore);
  if (armed)
    CkptArm1(1, IUtilSemGive, semaphore);
}

void IUtilSemGive(void *semaphore) { MTSemaphoreSignal((MTSemaphore)semaphore); }

int32_t IUtilLevelSizes(int32_t w, int32_t h, int forStore, int32_t sizes[][2]) {
  int32_t n = 0;
  sizes[n][0] = w;
  sizes[n][1] = h;
  n++;
  // For the store a 1 x 1 source goes on to the loop below, which adds a second 1 x 1 entry and
  // returns 2.
  if (w <= 1 && h <= 1 && !forStore)
    return n;
  // The doubling is done in 64 bits because twice 2^30 no longer fits an int32_t. The test is
  // strict, so a side that is itself a power of two starts at its half: 64 gives 32. A 100 x 30
  // source gives 100 x 30, 64 x 16, 32 x 8, 16 x 4, 8 x 2, 4 x 1, 2 x 1 and 1 x 1, eight levels.
  int64_t lw = 1, lh = 1;
  while (lw * 2 < w)
    lw *= 2;
  while (lh * 2 < h)
    lh *= 2;
  for (;;) {
    sizes[n][0] = (int32_t)lw;
    sizes[n][1] = (int32_t)lh;
    n++;
    if ((lw == 1 && lh == 1) || n == IUTIL_MAX_LEVELS)
      return n;
    lw = lw > 1 ? lw / 2 : 1;
    lh = lh > 1 ? lh / 2 : 1;
  }
}

/* ---- Start and stop ------------------------------------------------------------------------- */

namespace {

void ExoStopArm(void) { ExoTypeShutdown(); }
void HostStopArm(void) { HostShutdown(); }
void ListLockArm(void) {
  MTDestroySemaphore(gIUtil.listLock);
  gIUtil.listLock = NULL;
}
void GuardsStopArm(void) { SamplerGuardsShutdown(); }
void DetachArm(void) { GlobalPortDetach("images", &gIUtil); }

}  // namespace

int32_t IUtilStartup(void) {
  if (gIUtil.startCount > 0) {
    gIUtil.startCount++;
    return 1;
  }
  // A failed start swallows the error and answers 0. startCount is set only at the end, so it is
  // still 0 then and a later call starts from the beginning.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  if (!ExoTypeStartup())
    CkptRecover(KXe_STARTUPFAILED);
  CkptArm0(0, ExoStopArm);
  if (!HostStartup())
    CkptRecover(KXe_STARTUPFAILED);
  CkptArm0(0, HostStopArm);
  // The list and its lock must exist before the listener is attached below, since an event walks
  // the list under that lock.
  NewList(&gIUtil.mipList);
  gIUtil.listLock = MTCreateSemaphore(1, 1);
  if (!gIUtil.listLock)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm0(0, ListLockArm);
  SamplerGuardsStartup();
  CkptArm0(0, GuardsStopArm);
  if (!GlobalPortAttach("images", &gIUtil, MIPImagesListener))
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm0(0, DetachArm);
  gIUtil.levelIID = GUIDLookup(LEVELSAMPLER_IID_TEXT);
  if (!gIUtil.levelIID)
    CkptRecover(KXe_NOTFOUND);
  gIUtil.built = 0;
  gIUtil.startCount = 1;
  CkptEnd();
  return 1;
}

void IUtilShutdown(void) {
  if (gIUtil.startCount <= 0 || --gIUtil.startCount > 0)
    return;
  // The steps of IUtilStartup are undone in reverse. The listener goes first, so that no event can
  // reach the list lock once it is destroyed.
  GlobalPortDetach("images", &gIUtil);
  SamplerGuardsShutdown();
  MTDestroySemaphore(gIUtil.listLock);
  gIUtil.listLock = NULL;
  HostShutdown();
  ExoTypeShutdown();
}

void IUtilBlend(void) {}
void IUtilConvolution(void) {}

/* ---- Compositing ------------------------------------------------------------------------------ */

namespace {

/* A position held within +-2^30 and truncated toward zero; NaN is refused by the callers. */
int32_t Whole(float f) {
  // 2^30 is exact as a float and keeps the cast within int32_t. Two held positions can still lie
  // 2^31 apart, so callers take differences in 64 bits.
  const float limit = 1073741824.0f;
  return (int32_t)(f < -limit ? -limit : f > limit ? limit : f);
}

/* The writable image interface (one reference; raises 0x80000004 when there is none). */
XObject Writable(Image image) {
  XObject w = XObjectMorph(image, GUIDLookup(WRITABLEIMAGE_IID_TEXT));
  if (!w)
    CkptRecover(KXe_NOINTERFACE);
  return w;
}

/* The over rule for the destination pixels [x0, x1) x [y0, y1); failures raised. */
void Over(Image destination, Image source, int32_t ox, int32_t oy, int32_t x0, int32_t y0,
          int32_t x1, int32_t y1) {
  XObject w = Writable(destination);
  CkptArm1(1, IUtilReleaseArm, w);
  for (int32_t y = y0; y < y1; y++) {
    for (int32_t x = x0; x < x1; x++) {
      uint8_t s[4], d[4];
      CkptRecover(ImageGetPixel(source, (uint32_t)(x - ox), (uint32_t)(y - oy), IMAGE_RGBA, s));
      CkptRecover(ImageGetPixel(destination, (uint32_t)x, (uint32_t)y, IMAGE_RGBA, d));
      uint32_t sa = s[3], da = d[3];
      // Colours are not premultiplied. With source alpha 128 over alpha 255, a is 128 + 127 = 255
      // and h is 128, so a channel of 200 over 100 becomes (128 * 200 + 127 * 100) / 255 = 150.
      // Over a fully transparent pixel h is 255 and the source colour is taken as it is.
      uint32_t a = sa + (da * 255 - da * sa) / 255;
      // Both pixels are fully transparent; the destination stays as it was and the division by a
      // is avoided.
      if (a == 0)
        continue;
      uint32_t h = (sa * 255) / a, i = 255 - h;
      for (int c = 0; c < 3; c++)
        d[c] = (uint8_t)((h * s[c] + i * d[c]) / 255);
      d[3] = (uint8_t)a;
      CkptRecover(ImageSetPixel(w, (uint32_t)x, (uint32_t)y, IMAGE_RGBA, d));
    }
  }
}

}  // namespace

KxResult ImageComposite(Image destination, Image source, const float *params) {
  if (!destination || !source || !params || params[0] != params[0] || params[1] != params[1])
    return KXe_BADARG;
  int32_t ox = Whole(params[0]), oy = Whole(params[1]);
  int32_t sw, sh, dw, dh;
  ImageGetSize(source, &sw, &sh);
  ImageGetSize(destination, &dw, &dh);
  // A source that lies wholly outside is a success with nothing drawn. The sums are 64-bit because
  // a large size plus an offset could overflow.
  if (ox >= dw || oy >= dh || (int64_t)sw + ox < 0 || (int64_t)sh + oy < 0)
    return 0;
  // The overlap in destination pixels. A source 10 wide at ox = -3 on a destination 20 wide gives
  // x 0 to 6, and Over reads source columns 3 to 9 for them.
  int32_t x0 = ox > 0 ? ox : 0, y0 = oy > 0 ? oy : 0;
  int32_t x1 = (int64_t)ox + sw < dw ? ox + sw : dw, y1 = (int64_t)oy + sh < dh ? oy + sh : dh;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Over(destination, source, ox, oy, x0, y0, x1, y1);
  CkptEnd();
  return 0;
}

/* ---- Lines ---------------------------------------------------------------------------------------- */

namespace {

uint8_t ColourByte(float c) {
  float v = c * 255.0f;
  // Written as a negated test so that NaN gives 0 too; ImageDrawLine does not check the colour for
  // NaN.
  if (!(v > 0.0f))
    return 0;
  return v >= 255.0f ? 255 : (uint8_t)(int32_t)v;
}

struct Line {
  XObject writable;
  Image image;
  uint8_t colour[4];
};

/* Pixels outside the image are refused by the image and left out. */
void Set(const Line *l, int32_t x, int32_t y) {
  ImageSetPixel(l->writable, (uint32_t)x, (uint32_t)y, IMAGE_RGBA, l->colour);
}

// Divides by 255 approximately, without a division: 255 * 255 gives 254. The two parts that Blend
// adds therefore cannot exceed a byte.
inline uint32_t Scale(uint32_t v) { return (v + (v >> 8)) >> 8; }

/* The colour blended onto the pixel with intensity a (0..255); its alpha stays. */
void Blend(const Line *l, int32_t x, int32_t y, uint32_t a) {
  uint8_t p[4];
  if (ImageGetPixel(l->image, (uint32_t)x, (uint32_t)y, IMAGE_RGBA, p) < 0)
    return;
  for (int c = 0; c < 3; c++)
    p[c] = (uint8_t)(Scale(l->colour[c] * a) + Scale(p[c] * (255 - a)));
  ImageSetPixel(l->writable, (uint32_t)x, (uint32_t)y, IMAGE_RGBA, p);
}

}  // namespace

KxResult ImageDrawLine(Image image, const float *from, const float *to, const float *colour) {
  if (!image || !from || !to || !colour || from[0] != from[0] || from[1] != from[1] ||
      to[0] != to[0] || to[1] != to[1])
    return KXe_BADARG;
  Line l;
  l.image = image;
  for (int c = 0; c < 4; c++)
    l.colour[c] = ColourByte(colour[c]);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  l.writable = Writable(image);
  CkptArm1(1, IUtilReleaseArm, l.writable);
  int32_t x0 = Whole(from[0]), y0 = Whole(from[1]), x1 = Whole(to[0]), y1 = Whole(to[1]);
  // The ends are swapped so that y never decreases; only x needs a signed step.
  if (y1 < y0) {
    int32_t t = x0;
    x0 = x1;
    x1 = t;
    t = y0;
    y0 = y1;
    y1 = t;
  }
  Set(&l, x0, y0);
  int64_t dx = (int64_t)x1 - x0, dy = (int64_t)y1 - y0;
  int32_t xstep = 1;
  if (dx < 0) {
    xstep = -1;
    dx = -dx;
  }
  int32_t x = x0, y = y0;
  // Level, upright and exactly diagonal lines meet pixel centres, so they are set solid, colour
  // alpha included. A line of no length also comes here and sets just its one pixel.
  if (dy == 0) {
    for (int64_t k = 0; k < dx; k++)
      Set(&l, x += xstep, y);
  } else if (dx == 0) {
    for (int64_t k = 0; k < dy; k++)
      Set(&l, x, ++y);
  } else if (dx == dy) {
    for (int64_t k = 0; k < dy; k++) {
      x += xstep;
      Set(&l, x, ++y);
    }
  } else if (dy > dx) {
    /* Mostly vertical: y steps every time, x when the accumulator wraps. */
    uint16_t adjust = (uint16_t)((dx << 16) / dy), acc = 0;
    for (int64_t k = 1; k < dy; k++) {
      y++;
      uint16_t next = (uint16_t)(acc + adjust);
      if (next <= acc)
        x += xstep;
      uint32_t w = next >> 8;
      Blend(&l, x, y, 255 - w);
      Blend(&l, x + xstep, y, w);
      acc = next;
    }
  } else {
    // The same with the axes exchanged: for dx 4 and dy 1 adjust is 16384, and the three inner
    // columns give row y + 1 the weights 64, 128 and 192.
    uint16_t adjust = (uint16_t)((dy << 16) / dx), acc = 0;
    for (int64_t k = 1; k < dx; k++) {
      x += xstep;
      uint16_t next = (uint16_t)(acc + adjust);
      if (next <= acc)
        y++;
      uint32_t w = next >> 8;
      Blend(&l, x, y, 255 - w);
      Blend(&l, x, y + 1, w);
      acc = next;
    }
  }
  Set(&l, x1, y1);
  CkptEnd();
  return 0;
}

/* ---- Fractional reads --------------------------------------------------------------------------- */

namespace {

void Read(Image image, int32_t x, int32_t y, float *p) {
  if (ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, p) < 0)
    p[0] = p[1] = p[2] = p[3] = 0.0f;
}

float Held(float f, float top) {
  if (!(f > 0.0f))
    return 0.0f;
  return f > top ? top : f;
}

}  // namespace

void ImageGetPixelBlend(Image image, float u, float v, int32_t width, int32_t height, float *out) {
  if (!out)
    return;
  out[0] = out[1] = out[2] = out[3] = 0.0f;
  if (!image || width < 1 || height < 1)
    return;
  // Positions are held to the pixel range, so nothing wraps; NaN becomes 0 in Held. With width 4,
  // u = 0.4 gives fx 1.6: column 1 weighs 0.4 and column 2 weighs 0.6.
  float fx = Held(u * (float)width, (float)(width - 1));
  float fy = Held(v * (float)height, (float)(height - 1));
  int32_t x0 = Fnint(floorf(fx)), y0 = Fnint(floorf(fy));
  // In the last column or row a neighbour would lie outside and read as zeros, fading the edge, so
  // the one pixel is returned unblended.
  if (x0 == width - 1 || y0 == height - 1) {
    Read(image, x0, y0, out);
    return;
  }
  float p[4][4];
  Read(image, x0, y0, p[0]);
  Read(image, x0 + 1, y0, p[1]);
  Read(image, x0 + 1, y0 + 1, p[2]);
  Read(image, x0, y0 + 1, p[3]);
  float ax = fx - (float)x0, ay = fy - (float)y0;
  // The weights follow the order of the reads above, around the square, so ax * ay belongs to the
  // diagonal neighbour p[2].
  float w[4] = {(1.0f - ax) * (1.0f - ay), ax * (1.0f - ay), ax * ay, (1.0f - ax) * ay};
  float total = w[0] + w[1] + w[2] + w[3];
  for (int c = 0; c < 4; c++) {
    float sum = w[0] * p[0][c] + w[1] * p[1][c] + w[2] * p[2][c] + w[3] * p[3][c];
    out[c] = total > 0.0f ? sum / total : sum;
  }
}
