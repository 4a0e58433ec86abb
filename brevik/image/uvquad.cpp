/*
** UV-quad rasterising (see imgedit.h): quads in texture space scanned into
** the accumulation buffers of an instance's edit tiles, one quad at a time
** (plain or with coverage weights), or many quads registered per tile and
** rasterised tile by tile on the workers with area-weighted supersampling.
**
** UV (u, v) maps to pixel (x, y) = ((u - ou) x width, (v - ov) x height).
** A scan line meets the four edges 0-1, 1-2, 2-3, 3-0; the first two
** crossings in edge order bound the span.
*/
#include <math.h>
#include <string.h>

#include "brevik/heap.h"
#include "brevik/umath.h"
#include "image/editint.h"

namespace {

// Samples per pixel along each axis, so 2 splits a whole pixel into four cells. ImageDrawTiles
// reads it once per run, and a later change leaves a run in progress alone.
int32_t gSampleRate = 2;

/* A quad in pixel coordinates. */
struct PixelQuad {
  // Borrowed: the quad must outlive this struct, because SetupCalls reads its uv corners through
  // the pointer.
  const UVQuad *quad;
  float p[4][2];
  // Taken from the quad's own umin to vmax and not worked out from the corners, so whoever fills a
  // UVQuad must keep the two in step.
  float x0, y0, x1, y1; /* the bounds in pixels */
};

// A null offset counts as (0, 0). With a width of 256, u = 0.5 and ou = 0.25 give x = 64.
void ToPixels(const DirectImageData *d, const UVQuad *q, const float *offset, PixelQuad *out) {
  float ou = offset ? offset[0] : 0.0f, ov = offset ? offset[1] : 0.0f;
  float w = (float)d->store.width, h = (float)d->store.height;
  out->quad = q;
  for (int k = 0; k < 4; k++) {
    out->p[k][0] = (q->uv[k][0] - ou) * w;
    out->p[k][1] = (q->uv[k][1] - ov) * h;
  }
  out->x0 = (q->umin - ou) * w;
  out->y0 = (q->vmin - ov) * h;
  out->x1 = (q->umax - ou) * w;
  out->y1 = (q->vmax - ov) * h;
}

/* A float truncated toward zero and clamped to [lo, hi] (NaN gives lo). */
int32_t TruncClamp(float f, int32_t lo, int32_t hi) {
  // The test is negated because every ordered comparison with NaN is false; written as f <= lo it
  // would let NaN through to the cast.
  if (!(f > (float)lo))
    return lo;
  // Tested before the cast, since converting a float outside the int32_t range is undefined.
  if (f >= (float)hi)
    return hi;
  return (int32_t)f;
}

/* The crossings of the scan line y, ordered left to right: 1, or 0 when
** fewer than two edges cross or the span is empty. */
struct Span {
  // xl and xr are not clipped to the image or a tile; callers clip copies, so that fractions
  // across the span stay relative to its full width.
  float xl, xr;
  int32_t el, er; /* edges */
  float tl, tr;   /* positions along them */
};

// The search stops at two crossings, so a quad whose outline meets the line four times is drawn
// only between the first two in edge order.
int Crossings(const PixelQuad *q, float y, Span *s) {
  float x[2], t[2];
  int32_t e[2];
  int found = 0;
  for (int32_t k = 0; k < 4 && found < 2; k++) {
    const float *a = q->p[k], *b = q->p[(k + 1) & 3];
    float dy = b[1] - a[1];
    // A level edge has no single crossing point, and a zero dy must not reach the division below.
    if (FCompare(dy, 0.0f) == 0)
      continue;
    float lo = a[1] < b[1] ? a[1] : b[1], hi = a[1] < b[1] ? b[1] : a[1];
    if (!(y >= lo && y <= hi))
      continue;
    // For an edge from (10, 0) to (20, 4) and y = 1, t is 0.25 and x is 12.5.
    t[found] = (y - a[1]) / dy;
    x[found] = a[0] + t[found] * (b[0] - a[0]);
    e[found] = k;
    found++;
  }
  if (found < 2)
    return 0;
  int l = x[0] <= x[1] ? 0 : 1, r = 1 - l;
  s->xl = x[l];
  s->xr = x[r];
  s->el = e[l];
  s->er = e[r];
  s->tl = t[l];
  s->tr = t[r];
  // Callers divide by xr - xl, so equal ends must be refused here.
  return s->xl != s->xr;
}

// Step 1 gives the interpolator the left edge's two corners and the position between them, step 2
// the right edge's. Step 3, made by the callers for each sample, passes only a fraction across the
// span and so depends on these two having come first for the same line.
void SetupCalls(UVInterpFunc interp, void *data, const PixelQuad *q, const Span *s) {
  const UVQuad *u = q->quad;
  interp(data, 1, u->uv[s->el], u->uv[(s->el + 1) & 3], s->tl);
  interp(data, 2, u->uv[s->er], u->uv[(s->er + 1) & 3], s->tr);
}

/* Adds (or with UVQUAD_REPLACE sets) a colour with its weight. */
void Store(EditTile *t, int32_t i, int32_t r, float colour[4], float w, int scale) {
  // Four floats per pixel. The tile must already have its accumulation and weight buffers, which
  // DrawQuad ensures through MakeTiles.
  float *acc = t->accum + (size_t)i * 4;
  // Replacing drops whatever was accumulated for the pixel and restarts its weight at 1; later
  // samples still add to it.
  if (r == UVQUAD_REPLACE) {
    memcpy(acc, colour, 4 * sizeof(float));
    t->weight[i] = 1.0f;
  } else {
    // Scales the array in place. DrawQuad passes its caller's buffer, so after a weighted store
    // that buffer holds the scaled colour until it is written again.
    if (scale)
      for (int k = 0; k < 4; k++)
        colour[k] *= w;
    for (int k = 0; k < 4; k++)
      acc[k] += colour[k];
    t->weight[i] += scale ? w : 1.0f;
  }
  t->edited = 1;
}

/* The tiles of the pixel box with accumulation and weights: 1, or 0 when
** memory ran out. */
int MakeTiles(DirectImageData *d, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  // Weights are requested here because Store writes them into the tile; the tile form leaves that
  // flag out, as its workers keep weights in buffers of their own.
  ImageEditTilesOver(d, x0, y0, x1, y1, EDIT_WANT_EDIT | EDIT_WANT_ACCUM | EDIT_WANT_WEIGHT);
  CkptEnd();
  return 1;
}

/* The one-quad forms. */
int32_t DrawQuad(Image instance, const UVQuad *quad, UVColourFunc colour, UVInterpFunc interp,
                 void *data, float buffer[4], const float *offset, int aa) {
  // The result is the number of samples stored, 0 when nothing was drawn, or -1 after an abort. An
  // abort does not take back samples already stored.
  DirectImageData *d = ImageInstData(instance);
  if (!d || !d->editGrid || !quad || !colour || !buffer)
    return 0;
  int32_t wl = d->store.width - 1, hl = d->store.height - 1;
  PixelQuad q;
  ToPixels(d, quad, offset, &q);
  // Clamping to the last column and row keeps every tile and pixel index below inside the image.
  int32_t bx0 = TruncClamp(q.x0, 0, wl), bx1 = TruncClamp(q.x1, 0, wl);
  int32_t by0 = TruncClamp(q.y0, 0, hl), by1 = TruncClamp(q.y1, 0, hl);
  if (bx1 < bx0 || by1 < by0)
    return 0;
  float ytop = q.y0, ybottom = q.y1;
  if (!MakeTiles(d, bx0, by0, bx1, by1))
    return 0;
  EditGrid *g = d->editGrid;

  // A box of one pixel is not scanned: the colour function is asked once, and the interpolator
  // gets null corners, which it must accept.
  if (bx0 == bx1 && by0 == by1) {
    if (interp) {
      interp(data, 1, NULL, NULL, 0.0f);
      interp(data, 2, NULL, NULL, 0.0f);
    }
    int32_t r = colour(data, bx0, by0, buffer, NULL);
    if (r == UVQUAD_RESETUP && interp) {
      interp(data, 1, NULL, NULL, 0.0f);
      interp(data, 2, NULL, NULL, 0.0f);
      r = colour(data, bx0, by0, buffer, NULL);
    }
    if (r == UVQUAD_ABORT)
      return -1;
    if (r == UVQUAD_SKIP)
      return 0;
    /* The weight of a quad inside one pixel is the area of its bounds. */
    float w = (q.x1 - q.x0) * (ybottom - ytop);
    // A quad 0.5 by 0.25 pixels weighs 0.125. The limits matter because the bounds are unclamped
    // and may reach past the image, and they turn a NaN into 0.
    w = w > 0.0f ? (w < 1.0f ? w : 1.0f) : 0.0f;
    Store(EditTileAt(g, bx0, by0), EditIndex(bx0, by0), r, buffer, w, aa);
    return 1;
  }

  int32_t stored = 0;
  for (int32_t j = by0; j <= by1; j++) {
    float y, cover;
    if (by0 == by1) {
      y = (ytop + ybottom) * 0.5f;
      cover = ybottom - ytop;
    } else if (j == by0) {
      // Samples midway through the part of the row that the quad covers: with ytop = 2.5, row 2 is
      // scanned at y = 2.75.
      y = ((float)(j + 1) + ytop) * 0.5f;
      cover = ((float)(j + 1) - ytop) * 0.5f;
    } else if (j == by1) {
      y = ((float)j + ybottom) * 0.5f;
      cover = (ybottom - (float)j) * 0.5f;
    } else {
      y = (float)j + 0.5f;
      cover = 1.0f;
    }
    // Happens when the bottom lies exactly on a row boundary: ybottom = 8.0 makes row 8 the last
    // one, with nothing of it covered.
    if (cover == 0.0f)
      continue;
    Span s;
    if (!Crossings(&q, y, &s))
      continue;
    if (interp)
      SetupCalls(interp, data, &q, &s);
    // The floors stay unclamped for the comparisons below: if the span begins left of the box, no
    // column equals fl and the first one drawn counts as full width.
    float fl = floorf(s.xl), fr = floorf(s.xr);
    int32_t i0 = TruncClamp(fl, bx0, bx1), i1 = TruncClamp(fr, bx0, bx1);
    for (int32_t i = i0; i <= i1; i++) {
      // Measured at the pixel's centre, so it can leave 0 to 1 in the end columns: a span from
      // 2.75 to 4.75 gives -0.125 for column 2.
      float sp = ((float)i + 0.5f - s.xl) / (s.xr - s.xl);
      if (interp)
        interp(data, 3, NULL, NULL, sp);
      int32_t r = colour(data, i, j, buffer, NULL);
      // The colour function can ask for the setup to be repeated; all three steps are then
      // replayed for this pixel and it is called once more.
      if (r == UVQUAD_RESETUP && interp) {
        SetupCalls(interp, data, &q, &s);
        interp(data, 3, NULL, NULL, sp);
        r = colour(data, i, j, buffer, NULL);
      }
      if (r == UVQUAD_ABORT)
        return -1;
      if (r == UVQUAD_SKIP)
        continue;
      float column;
      // The covered width of the column: a span from 2.75 to 5.5 gives 0.25 for column 2, 1 for
      // columns 3 and 4, and 0.5 for column 5.
      if (fl == fr)
        column = s.xr - s.xl;
      else if ((float)i == fl)
        column = fl + 1.0f - s.xl;
      else if ((float)i == fr)
        column = s.xr - fr;
      else
        column = 1.0f;
      Store(EditTileAt(g, i, j), EditIndex(i, j), r, buffer, cover * column, aa);
      stored++;
    }
  }
  return stored;
}

/* The next multiple of 1 / rate after v, at most end. */
float NextStep(float v, float rate, float end) {
  // Taking the floor and adding 1 moves on even when v already lies on a step: at rate 2, 1.2 goes
  // to 1.5 and 1.5 to 2.0.
  float n = (floorf(v * rate) + 1.0f) / rate;
  // Covers rounding that leaves the quotient no greater than v, which would stall the callers'
  // loops.
  if (!(n > v))
    n = v + 1.0f / rate;
  return n < end ? n : end;
}

/* ---- The tile form ------------------------------------------------------------------------------- */

struct TileRun {
  // One run's settings, shared by the workers, which only read them; count and tiles are filled in
  // before the workers start.
  Image instance;
  DirectImageData *d;
  UVQuadProvider provider;
  ImageNormalizeFunc normalize;
  UVColourFunc colour;
  UVInterpFunc interp;
  const TileDrawRequest *request;
  const float *offset;
  int32_t count;
  int32_t *tiles; /* tile indices of the grid */
  float rate;
};

/* Rasterises one quad into the job's buffers; the samples stored, or -1
** after an abort (the samples stored before it stay). */
int32_t SampleQuad(TileRun *run, void *D, const PixelQuad *q, int32_t c, int32_t r, float *acc,
                   float *wgt, int32_t *abandoned) {
  const DirectImageData *d = run->d;
  float tx0 = (float)(c * EDIT_TILE_SIZE), ty0 = (float)(r * EDIT_TILE_SIZE);
  float tx1 = tx0 + EDIT_TILE_SIZE, ty1 = ty0 + EDIT_TILE_SIZE;
  // Needed as well as the registration, because ImageDrawTileAddQuad files quads beyond the grid
  // under its border tiles.
  if (q->x1 < tx0 || q->x0 > tx1 || q->y1 < ty0 || q->y0 > ty1)
    return 0;
  float ya = q->y0 > ty0 ? q->y0 : ty0, yb = q->y1 < ty1 ? q->y1 : ty1;
  ya = ya > 0.0f ? ya : 0.0f;
  yb = yb < (float)d->store.height ? yb : (float)d->store.height;
  float xlimit = tx1 < (float)d->store.width ? tx1 : (float)d->store.width;
  int32_t stored = 0;
  for (float y = ya; y < yb;) {
    // The steps fall on multiples of 1 / rate counted from the image's origin, not from the quad.
    // At rate 2 a quad starting at y = 3.2 gets a strip from 3.2 to 3.5, sampled at 3.35, and then
    // one from 3.5 to 4.
    float yn = NextStep(y, run->rate, yb), ym = (y + yn) * 0.5f, height = yn - y;
    Span s;
    if (Crossings(q, ym, &s)) {
      // Only xa and xb are clipped to the tile; s keeps the whole span, so the interpolation runs
      // on evenly from one tile to the next.
      float xa = s.xl > tx0 ? s.xl : tx0, xb = s.xr < xlimit ? s.xr : xlimit;
      if (xa < xb && run->interp)
        SetupCalls(run->interp, D, q, &s);
      for (float x = xa; x < xb;) {
        float xn = NextStep(x, run->rate, xb), xm = (x + xn) * 0.5f, width = xn - x;
        float sp = (xm - s.xl) / (s.xr - s.xl);
        // The midpoint picks the pixel, since a cell's ends may lie on a pixel boundary.
        int32_t px = (int32_t)floorf(xm) - c * EDIT_TILE_SIZE;
        int32_t py = (int32_t)floorf(ym) - r * EDIT_TILE_SIZE;
        // Must come before the continue statements below, or a skipped sample would be repeated
        // forever.
        x = xn;
        if (px < 0 || py < 0 || px >= EDIT_TILE_SIZE || py >= EDIT_TILE_SIZE)
          continue;
        if (run->interp)
          run->interp(D, 3, NULL, NULL, sp);
        // Cleared for each sample, so channels the colour function leaves unwritten add nothing.
        float colour[4] = {0, 0, 0, 0};
        int32_t a = run->colour(D, px + c * EDIT_TILE_SIZE, py + r * EDIT_TILE_SIZE, colour, NULL);
        if (a == UVQUAD_RESETUP && run->interp) {
          SetupCalls(run->interp, D, q, &s);
          run->interp(D, 3, NULL, NULL, sp);
          a = run->colour(D, px + c * EDIT_TILE_SIZE, py + r * EDIT_TILE_SIZE, colour, NULL);
        }
        // Ends this quad only; TileJob carries on with the tile's next one.
        if (a == UVQUAD_ABORT) {
          (*abandoned)++;
          return stored;
        }
        if (a == UVQUAD_SKIP)
          continue;
        int32_t i = py * EDIT_TILE_SIZE + px;
        if (a == UVQUAD_REPLACE) {
          memcpy(acc + (size_t)i * 4, colour, sizeof colour);
          wgt[i] = 1.0f;
        } else {
          // At rate 2 a full cell has area 0.25, so four of them bring a pixel's weight to 1.
          float area = height * width;
          for (int k = 0; k < 4; k++)
            acc[(size_t)i * 4 + k] += colour[k] * area;
          wgt[i] += area;
        }
        stored++;
      }
    }
    y = yn;
  }
  return stored;
}

void TileJob(TileRun *run, int32_t index, int32_t k, float *acc, float *wgt) {
  DirectImageData *d = run->d;
  EditGrid *g = d->editGrid;
  EditTile *t = g->tiles[index];
  if (!t)
    return;
  // Tiles are numbered row by row: with 4 columns, index 6 is column 2 of row 1.
  int32_t c = index % g->columns, r = index / g->columns;
  // Indexed by worker number, so a table that is given needs an entry for each worker.
  void **table = run->request->workerData;
  void *D = table ? table[k] : NULL;
  // The worker reuses these buffers for its next tile, so the previous tile's sums must go.
  memset(acc, 0, (size_t)EDIT_TILE_PIXELS * 4 * sizeof(float));
  memset(wgt, 0, (size_t)EDIT_TILE_PIXELS * sizeof(float));
  int32_t stored = 0, abandoned = 0;
  for (uint32_t n = 0; n < t->quads.count; n++) {
    // The quad is a local copy that q points to, valid for this pass of the loop only.
    UVQuad quad = run->provider(D, t->quads.elements[n], t, table);
    PixelQuad q;
    ToPixels(d, &quad, run->offset, &q);
    stored += SampleQuad(run, D, &q, c, r, acc, wgt, &abandoned);
  }
  if (stored - abandoned == 0)
    return;
  int32_t x0 = c * EDIT_TILE_SIZE, y0 = r * EDIT_TILE_SIZE;
  // Tiles at the right and bottom borders may extend past the image, hence the second limit in
  // each loop.
  for (int32_t y = y0; y < y0 + EDIT_TILE_SIZE && y < d->store.height; y++)
    for (int32_t x = x0; x < x0 + EDIT_TILE_SIZE && x < d->store.width; x++) {
      int32_t i = EditIndex(x, y);
      float w = wgt[i];
      if (!(w > 0.0f))
        continue;
      float a[4], base[4];
      memcpy(a, acc + (size_t)i * 4, sizeof a);
      // Turns the weighted sum into an average: a sum of 0.6 at weight 0.75 gives 0.8. Only the
      // fourth channel is then held to 0 to 1.
      if (w != 1.0f) {
        for (int q = 0; q < 4; q++)
          a[q] /= w;
        a[3] = a[3] < 0.0f ? 0.0f : a[3] > 1.0f ? 1.0f : a[3];
      }
      EditBaseRGBA(t, i, base);
      float *edit = t->edit + (size_t)i * 4;
      // normalize gets a pointer straight into the tile's edit buffer, so what it writes there is
      // what ImageComposePixel is given next.
      if (run->normalize)
        run->normalize(D, x, y, a, edit, base);
      ImageComposePixel(d, t, x, y, edit);
    }
  // Only flagged here; ImageDrawTiles reports the change from the calling thread after the run.
  t->changed = 1;
}

void TileWorker(int32_t k, int32_t n, void *data) {
  TileRun *run = (TileRun *)data;
  /* The job's own buffers stand in for the tile's. */
  float acc[EDIT_TILE_PIXELS * 4], wgt[EDIT_TILE_PIXELS];
  // Worker k takes every n-th entry, for example 1, 4, 7 for k = 1 and n = 3, so no two workers
  // share a tile.
  for (int32_t q = k; q < run->count; q += n)
    TileJob(run, run->tiles[q], k, acc, wgt);
}

void FreeSizedArm(void *p, size_t size) { FreeHeap(p, size); }

}  // namespace

int32_t ImageDrawUVQuad(Image instance, const UVQuad *quad, UVColourFunc colour,
                        UVInterpFunc interp, void *data, float buffer[4], const float *offset) {
  return DrawQuad(instance, quad, colour, interp, data, buffer, offset, 0);
}

int32_t ImageDrawUVQuadAA(Image instance, const UVQuad *quad, UVColourFunc colour,
                          UVInterpFunc interp, void *data, float buffer[4], const float *offset) {
  return DrawQuad(instance, quad, colour, interp, data, buffer, offset, 1);
}

void ImageDrawTileSetSampleRate(int32_t rate) {
  // A rate below 1 becomes 1, because NextStep divides by it.
  __atomic_store_n(&gSampleRate, rate > 0 ? rate : 1, __ATOMIC_RELAXED);
}

// The quad serves only to find the tiles; what is kept is item, from which the provider yields the
// quad again during ImageDrawTiles. Item must stay usable until then.
void ImageDrawTileAddQuad(Image instance, const UVQuad *quad, void *item, const float *offset) {
  DirectImageData *d = ImageInstData(instance);
  if (!d || !d->editGrid || !quad)
    return;
  PixelQuad q;
  ToPixels(d, quad, offset, &q);
  const int32_t big = 0x3FFFFFFF;
  int32_t x0 = TruncClamp(q.x0, 0, big), x1 = TruncClamp(q.x1, 0, big);
  int32_t y0 = TruncClamp(q.y0, 0, big), y1 = TruncClamp(q.y1, 0, big);
  EditGrid *g = d->editGrid;
  int32_t c0 = x0 >> EDIT_TILE_SHIFT, c1 = x1 >> EDIT_TILE_SHIFT;
  int32_t r0 = y0 >> EDIT_TILE_SHIFT, r1 = y1 >> EDIT_TILE_SHIFT;
  // A quad beyond the last column is filed under that column, where SampleQuad's bounds test turns
  // it away.
  c0 = c0 < g->columns ? c0 : g->columns - 1;
  c1 = c1 < g->columns ? c1 : g->columns - 1;
  r0 = r0 < g->rows ? r0 : g->rows - 1;
  r1 = r1 < g->rows ? r1 : g->rows - 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  // Must precede the loop, which uses the tile pointers without a null test.
  ImageEditTilesOver(d, x0, y0, x1, y1, EDIT_WANT_EDIT | EDIT_WANT_ACCUM);
  for (int32_t r = r0; r <= r1; r++)
    for (int32_t c = c0; c <= c1; c++)
      OrdAppend(&g->tiles[r * g->columns + c]->quads, item);
  CkptEnd();
}

void ImageDrawTiles(Image instance, UVQuadProvider provider, ImageNormalizeFunc normalize,
                    UVColourFunc colour, UVInterpFunc interp, const TileDrawRequest *request,
                    const float *offset) {
  DirectImageData *d = ImageInstData(instance);
  if (!d || !d->editGrid || !provider || !colour || !request)
    return;
  EditGrid *g = d->editGrid;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  ImageEditTilesOver(d, request->x0, request->y0, request->x1, request->y1,
                     EDIT_WANT_EDIT | EDIT_WANT_ACCUM);
  int32_t c0 = request->x0 >> EDIT_TILE_SHIFT, c1 = request->x1 >> EDIT_TILE_SHIFT;
  int32_t r0 = request->y0 >> EDIT_TILE_SHIFT, r1 = request->y1 >> EDIT_TILE_SHIFT;
  c0 = c0 < 0 ? 0 : c0 >= g->columns ? g->columns - 1 : c0;
  c1 = c1 < 0 ? 0 : c1 >= g->columns ? g->columns - 1 : c1;
  r0 = r0 < 0 ? 0 : r0 >= g->rows ? g->rows - 1 : r0;
  r1 = r1 < 0 ? 0 : r1 >= g->rows ? g->rows - 1 : r1;
  // Room for the whole grid, so any clamped box of tiles fits.
  size_t bytes = (size_t)g->columns * (size_t)g->rows * sizeof(int32_t);
  int32_t *tiles = (int32_t *)StdAlloc(bytes);
  // This arm is what releases the list; the function has no other free for it.
  CkptArm2PS(1, FreeSizedArm, tiles, bytes);
  TileRun run = {instance, d, provider, normalize, colour, interp, request, offset, 0, tiles,
                 (float)__atomic_load_n(&gSampleRate, __ATOMIC_RELAXED)};
  for (int32_t r = r0; r <= r1; r++)
    for (int32_t c = c0; c <= c1; c++)
      tiles[run.count++] = r * g->columns + c;
  // run lives on this stack and the loop below reads flags the workers set, so both rely on the
  // workers having finished when this returns.
  ImageEditRunWorkers(request->workers > 0 ? request->workers : 1, TileWorker, &run);
  for (int32_t q = 0; q < run.count; q++) {
    EditTile *t = g->tiles[tiles[q]];
    if (t && t->changed) {
      int32_t rect[4];
      EditTileRect(d, tiles[q] % g->columns, tiles[q] / g->columns, rect);
      ImageMarkChanged(instance, IMAGE_EVENT_CHANGED, rect[0], rect[1], rect[2], rect[3]);
      t->changed = 0;
    }
  }
  // Empties the lists of the whole grid, so quads registered outside the requested box are dropped
  // too. The items themselves are not freed.
  for (int32_t i = 0; i < g->columns * g->rows; i++)
    if (g->tiles[i])
      g->tiles[i]->quads.count = 0;
  CkptEnd();
}
