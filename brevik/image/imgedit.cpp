/*
** Image editing and composing (see imgedit.h): edit callbacks over the
** image or a brush rectangle, accumulated pixels, normalising the sums into
** edit colours, composing the edit colours over the saved base with the
** instance's opacity and blend mode, and neighbour blurring of the edit.
**
** Tile work is a list of jobs, one per tile; worker k of n takes jobs k,
** k + n, ...  A job touches only its own tile's buffers and the tile's part
** of the rows, so jobs need no lock; their change events are posted on the
** calling thread once all jobs are done.
*/
#include <string.h>

#include "brevik/heap.h"
#include "brevik/ord.h"
#include "image/editint.h"

namespace {

// Drawing gathers state per tile: an edit colour and a weight for each pixel and, for accumulated
// strokes, a running sum. EditRect has its callback write edit colours directly, while
// ImageDrawPixel adds to the sums, which Normalize hands to a callback that sets the edit colours.
// Both routes end in ImageComposePixel, which writes the image rows. The edited flag links the
// calls: drawing sets it, composing clears it, and the tile jobs and the blur skip tiles without
// it. Accumulated work is normalised before it is merged, with any blur between the two.
void OrdFreeArm(void *p) { OrdFree((Ord *)p); }

struct WorkerRun {
  void (*job)(int32_t k, int32_t n, void *data);
  int32_t n;
  void *data;
};

// The list element is the worker number itself cast to a pointer, so worker 0 arrives as a null
// pointer and must not be taken for a missing element.
void WorkerEntry(void *element, void *data, void **) {
  WorkerRun *w = (WorkerRun *)data;
  w->job((int32_t)(intptr_t)element, w->n, w->data);
}

}  // namespace

namespace {

void RunOnWorkers(int32_t n, void (*job)(int32_t k, int32_t n, void *data), void *data) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Ord indices;
  OrdInit(&indices);
  CkptArm1(1, OrdFreeArm, &indices);
  for (int32_t k = 0; k < n; k++)
    OrdAppend(&indices, (void *)(intptr_t)k);
  WorkerRun run = {job, n, data};
  // The index list and run live in this frame, so the workers must be done with both before this
  // call returns.
  ImageRunWorklist(WorkerEntry, &indices, n, &run);
  CkptEnd();
}

}  // namespace

// A count of 0 or less means one worker per processor. The split by k and n is the same whether
// the shares run at once or in turn, so a job may not rely on either.
void ImageEditRunWorkers(int32_t workers, void (*job)(int32_t k, int32_t n, void *data),
                         void *data) {
  int32_t n = workers > 0 ? workers : ImageProcessors();
  if (n > 1 && ImageProcessors() > 1) {
    RunOnWorkers(n, job, data);
    return;
  }
  /* One processor: the workers' shares run in turn on this thread. */
  for (int32_t k = 0; k < n; k++)
    job(k, n, data);
}

/* ---- Composing ----------------------------------------------------------------------------------- */

void ImageComposePixel(DirectImageData *d, EditTile *t, int32_t x, int32_t y, const float edit[4]) {
  EditGrid *g = d->editGrid;
  int32_t i = EditIndex(x, y);
  float O[4], E[4];
  // Starts from the tile's saved base, not from the row's present pixel, so composing a pixel
  // again replaces the earlier result instead of stacking opacity on it.
  EditBaseRGBA(t, i, O);
  memcpy(E, edit, sizeof E);
  float p = g->opacity;
  float A = E[3] * p;
  if (A > 1.0f)
    A = 1.0f;
  float grey = 0.3f * E[0] + 0.59f * E[1] + 0.11f * E[2];
  if (g->mode == IMAGE_BLEND_NORMAL) {
    if (t->channels == 4) {
      // Alpha grows by the part of the base still uncovered, and the colour then moves by the
      // edit's share of the result. With base alpha 0.5 and A 0.5, a is 0.75 and A becomes 0.667,
      // so a base colour of 0 under an edit of 1 gives 0.667.
      float a = O[3] + (1.0f - O[3]) * A;
      a = a < 0.0f ? 0.0f : a > 1.0f ? 1.0f : a;
      if (a > 0.0f)
        A /= a;
      for (int k = 0; k < 3; k++)
        O[k] = O[k] + (E[k] - O[k]) * A;
      O[3] = a;
    } else if (t->channels == 3) {
      for (int k = 0; k < 3; k++)
        O[k] = O[k] + (E[k] - O[k]) * A;
    } else {
      O[0] = O[0] + (grey - O[0]) * A;
    }
  } else {
    if (t->channels == 1)
      E[0] = E[1] = E[2] = grey;
    ImageBlendPixel(E, O, p, g->mode, t->channels);
  }
  uint8_t *px = d->store.rows[y] + (size_t)x * t->bytesPerPixel;
  if (t->isFloat) {
    memcpy(px, O, (size_t)t->channels * sizeof(float));
  } else {
    for (int k = 0; k < t->channels; k++)
      px[k] = ImageFloatToByte(O[k]);
  }
}

namespace {

/* The pixel range of tile (c, r) inside the image. */
void TileSpan(const DirectImageData *d, int32_t c, int32_t r, int32_t *x0, int32_t *y0,
              int32_t *x1, int32_t *y1) {
  *x0 = c * EDIT_TILE_SIZE;
  *y0 = r * EDIT_TILE_SIZE;
  *x1 = *x0 + EDIT_TILE_SIZE < d->store.width ? *x0 + EDIT_TILE_SIZE : d->store.width;
  *y1 = *y0 + EDIT_TILE_SIZE < d->store.height ? *y0 + EDIT_TILE_SIZE : d->store.height;
}

// A weight of 0 means the pixel has nothing pending. In normal mode an edit of alpha 0 would only
// give the base back, so such a colour is let through in copy mode alone.
int Composable(const EditGrid *g, const EditTile *t, int32_t i) {
  return t->weight[i] != 0.0f && (t->edit[(size_t)i * 4 + 3] != 0.0f || g->mode == IMAGE_BLEND_COPY);
}

void PostTile(Image instance, DirectImageData *d, int32_t c, int32_t r) {
  int32_t rect[4];
  EditTileRect(d, c, r, rect);
  ImageMarkChanged(instance, IMAGE_EVENT_CHANGED, rect[0], rect[1], rect[2], rect[3]);
}

/* Composes a tile that has weights; post: announce it now (calling
** thread), else leave the changed flag for the job run. */
void ComposeTile(Image instance, DirectImageData *d, int32_t c, int32_t r, EditTile *t, int post) {
  int32_t x0, y0, x1, y1, written = 0;
  TileSpan(d, c, r, &x0, &y0, &x1, &y1);
  for (int32_t y = y0; y < y1; y++)
    for (int32_t x = x0; x < x1; x++) {
      int32_t i = EditIndex(x, y);
      if (!Composable(d->editGrid, t, i))
        continue;
      ImageComposePixel(d, t, x, y, t->edit + (size_t)i * 4);
      written++;
    }
  // Dropping the weights forgets which pixels were drawn, while the edit colours stay. With edited
  // cleared too, job runs pass over this tile until something is drawn on it again.
  FreeHeap(t->weight, (size_t)EDIT_TILE_PIXELS * sizeof(float));
  t->weight = NULL;
  t->edited = 0;
  t->changed = !post && written > 0;
  if (post && written)
    PostTile(instance, d, c, r);
}

/* ---- Jobs ------------------------------------------------------------------------------------------ */

enum { JOB_COMPOSE = 0, JOB_NORMALIZE = 2, JOB_NORMALIZE_COMPOSE = 3 };

struct DrawJobs {
  Image instance;
  DirectImageData *d;
  int32_t kind;
  ImageNormalizeFunc callback;
  void *data;
  int32_t count;
  int32_t *tiles; /* tile indices of the grid */
};

// Hands each weighted pixel's normalised sum and base to the callback, which can set the edit
// colour in place. With compose the pixel goes straight on to the image; without it the colours
// wait in the tile for a later merge.
void Normalize(DrawJobs *j, int32_t c, int32_t r, EditTile *t, int compose) {
  int32_t x0, y0, x1, y1, written = 0;
  TileSpan(j->d, c, r, &x0, &y0, &x1, &y1);
  if (compose)
    t->changed = 0;
  for (int32_t y = y0; y < y1; y++)
    for (int32_t x = x0; x < x1; x++) {
      int32_t i = EditIndex(x, y);
      float w = t->weight[i];
      // The two modes differ for negative weights: a pixel of weight -1 is handled when composing
      // but skipped when only normalising. The negated test also skips a NaN weight.
      if (compose ? w == 0.0f : !(w > 0.0f))
        continue;
      float acc[4], base[4];
      EditNormalised(t, i, acc);
      EditBaseRGBA(t, i, base);
      float *edit = t->edit + (size_t)i * 4;
      if (j->callback)
        j->callback(j->data, x, y, acc, edit, base);
      if (!compose)
        continue;
      // Clears this pixel's sums instead of freeing the buffers, so the next stroke starts from
      // zero in the same memory. Composable can't be asked below because the weight is already 0;
      // the test repeats its alpha and copy rule.
      t->weight[i] = 0.0f;
      memset(t->accum + (size_t)i * 4, 0, 4 * sizeof(float));
      if (edit[3] != 0.0f || j->d->editGrid->mode == IMAGE_BLEND_COPY) {
        ImageComposePixel(j->d, t, x, y, edit);
        written++;
      }
    }
  if (compose) {
    if (written)
      t->changed = 1;
    t->edited = 0;
  } else {
    // The weights and the edited flag stay, which lets ImageDrawBlurEdit and ImageDrawMerge find
    // the tile. Without accum, a second normalising run skips it until new pixels are accumulated.
    FreeHeap(t->accum, (size_t)EDIT_TILE_PIXELS * 4 * sizeof(float));
    t->accum = NULL;
    t->changed = 0;
  }
}

void RunJobs(int32_t k, int32_t n, void *data) {
  DrawJobs *j = (DrawJobs *)data;
  EditGrid *g = j->d->editGrid;
  for (int32_t q = k; q < j->count; q += n) {
    int32_t index = j->tiles[q];
    EditTile *t = g->tiles[index];
    int32_t c = index % g->columns, r = index / g->columns;
    if (j->kind == JOB_COMPOSE)
      ComposeTile(j->instance, j->d, c, r, t, 0);
    else
      Normalize(j, c, r, t, j->kind == JOB_NORMALIZE_COMPOSE);
  }
}

void FreeIndicesArm(void *p, size_t size) { FreeHeap(p, size); }

/* Queues a job of the kind for every tile that qualifies, runs them and
** posts the tiles they changed.  Raises. */
void RunTileJobs(Image instance, DirectImageData *d, int32_t kind, ImageNormalizeFunc callback,
                 void *data) {
  EditGrid *g = d->editGrid;
  int32_t total = g->columns * g->rows;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  size_t bytes = (size_t)total * sizeof(int32_t);
  int32_t *tiles = (int32_t *)StdAlloc(bytes);
  CkptArm2PS(1, FreeIndicesArm, tiles, bytes);
  DrawJobs jobs = {instance, d, kind, callback, data, 0, tiles};
  for (int32_t i = 0; i < total; i++) {
    EditTile *t = g->tiles[i];
    // The jobs use these buffers without testing them, so a tile lacking one must be left out
    // here; the normalising kinds also need the sums.
    if (!t || !t->edited || !t->weight || !t->edit)
      continue;
    if (kind != JOB_COMPOSE && !t->accum)
      continue;
    tiles[jobs.count++] = i;
  }
  // With fewer tiles than processors each tile gets its own worker; otherwise 0 asks for one per
  // processor. Three tiles on eight processors ask for three workers.
  if (jobs.count)
    ImageEditRunWorkers(jobs.count < ImageProcessors() ? jobs.count : 0, RunJobs, &jobs);
  for (int32_t q = 0; q < jobs.count; q++) {
    EditTile *t = g->tiles[tiles[q]];
    if (kind != JOB_NORMALIZE && t->changed)
      PostTile(instance, d, tiles[q] % g->columns, tiles[q] / g->columns);
  }
  CkptEnd();
}

/* The instance record with a grid, else null. */
DirectImageData *Editable(Image instance) {
  DirectImageData *d = ImageInstData(instance);
  return d && d->editGrid ? d : NULL;
}

int32_t ClampTile(int32_t v, int32_t last) {
  v >>= EDIT_TILE_SHIFT;
  return v < 0 ? 0 : v > last ? last : v;
}

/* The edit callback over the pixels of the rectangle (inclusive) in the
** tiles that meet it; each tile composed after its pixels when compose is
** set.  The last tile row.  Raises. */
int32_t EditRect(Image instance, DirectImageData *d, int32_t x0, int32_t y0, int32_t x1,
                 int32_t y1, ImageEditFunc callback, void *data, int compose) {
  EditGrid *g = d->editGrid;
  int32_t c0 = ClampTile(x0 < 0 ? 0 : x0, g->columns - 1), c1 = ClampTile(x1, g->columns - 1);
  int32_t r0 = ClampTile(y0 < 0 ? 0 : y0, g->rows - 1), r1 = ClampTile(y1, g->rows - 1);
  int32_t last = y1 < 0 ? 0 : r1;
  if (x1 < 0 || y1 < 0 || !callback)
    return last;
  for (int32_t r = r0; r <= r1; r++)
    for (int32_t c = c0; c <= c1; c++) {
      int32_t tx0, ty0, tx1, ty1;
      TileSpan(d, c, r, &tx0, &ty0, &tx1, &ty1);
      if (tx0 >= tx1 || ty0 >= ty1)
        continue; /* the grid's spare column or row */
      // No sums are asked for, as the callback writes the edit colour itself.
      EditTile *t = ImageEditTileMake(d, c, r, EDIT_WANT_EDIT | EDIT_WANT_WEIGHT);
      for (int32_t y = ty0 > y0 ? ty0 : y0; y < ty1 && y <= y1; y++)
        for (int32_t x = tx0 > x0 ? tx0 : x0; x < tx1 && x <= x1; x++) {
          int32_t i = EditIndex(x, y);
          float one = 1.0f;
          callback(data, x, y, t->edit + (size_t)i * 4, &one);
          t->weight[i] = 1.0f;
          t->edited = 1;
        }
      // The flag may come from earlier drawing that was not composed; those pixels are merged too,
      // even where they lie outside the rectangle.
      if (compose && t->edited)
        ComposeTile(instance, d, c, r, t, 1);
    }
  return last;
}

}  // namespace

/* ---- Entry points ------------------------------------------------------------------------------------ */

void ImageEdit(Image instance, ImageEditFunc callback, void *data) {
  DirectImageData *d = Editable(instance);
  if (!d)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  EditRect(instance, d, 0, 0, d->store.width - 1, d->store.height - 1, callback, data, 1);
  CkptEnd();
}

int32_t ImageDrawBrush(Image instance, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                       ImageEditFunc callback, void *data, int32_t compose) {
  DirectImageData *d = Editable(instance);
  if (!d)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  int32_t last = EditRect(instance, d, x0, y0, x1, y1, callback, data, compose != 0);
  CkptEnd();
  return last;
}

int32_t ImageDrawPixel(Image instance, int32_t x, int32_t y, ImagePixelFunc callback, void *data) {
  DirectImageData *d = Editable(instance);
  if (!d || !callback || x < 0 || y < 0 || x >= d->store.width || y >= d->store.height)
    return 0;
  float colour[4] = {0, 0, 0, 0};
  // The callback runs before any tile is made, so a code other than 0 or 4 returns with nothing
  // allocated or drawn. It must accept NULL as its last argument.
  int32_t r = callback(data, x, y, colour, NULL);
  if (r != 0 && r != 4)
    return r;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ImageEditTilesOver(d, x, y, x, y, EDIT_WANT_EDIT | EDIT_WANT_ACCUM | EDIT_WANT_WEIGHT);
  CkptEnd();
  EditTile *t = EditTileAt(d->editGrid, x, y);
  int32_t i = EditIndex(x, y);
  float *acc = t->accum + (size_t)i * 4;
  // A 4 replaces what the pixel had gathered and a 0 adds to it. From an empty pixel, two adds of
  // alpha 0.5 leave a sum of 1.0 at weight 2; a 4 after them leaves just its own colour at weight
  // 1.
  if (r == 4) {
    memcpy(acc, colour, sizeof colour);
    t->weight[i] = 1.0f;
  } else {
    for (int k = 0; k < 4; k++)
      acc[k] += colour[k];
    t->weight[i] += 1.0f;
  }
  t->edited = 1;
  return 0;
}

void ImageAllocateTiles(Image instance, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  DirectImageData *d = Editable(instance);
  if (!d)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  ImageEditTilesOver(d, x0, y0, x1, y1, EDIT_WANT_EDIT | EDIT_WANT_ACCUM | EDIT_WANT_WEIGHT);
  CkptEnd();
}

namespace {

void TileJobsEntry(Image instance, int32_t kind, ImageNormalizeFunc callback, void *data) {
  DirectImageData *d = Editable(instance);
  if (!d)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  RunTileJobs(instance, d, kind, callback, data);
  CkptEnd();
}

}  // namespace

// The callback may run on several threads at once, for different tiles, so any state it shares
// between calls needs its own protection.
void ImageDrawNormalize(Image instance, ImageNormalizeFunc callback, void *data) {
  TileJobsEntry(instance, JOB_NORMALIZE, callback, data);
}

void ImageDrawMerge(Image instance) { TileJobsEntry(instance, JOB_COMPOSE, NULL, NULL); }

void ImageDrawNormalizeAndMerge(Image instance, ImageNormalizeFunc callback, void *data) {
  TileJobsEntry(instance, JOB_NORMALIZE_COMPOSE, callback, data);
}

/* ---- Blurring the edit -------------------------------------------------------------------------------- */

namespace {

/* The edit colour at (x, y) (clamped to the image); zeros where there is
** no tile or edit buffer. */
const float *EditAt(const DirectImageData *d, int32_t x, int32_t y) {
  static const float kZero[4] = {0, 0, 0, 0};
  x = x < 0 ? 0 : x >= d->store.width ? d->store.width - 1 : x;
  y = y < 0 ? 0 : y >= d->store.height ? d->store.height - 1 : y;
  const EditTile *t = EditTileAt(d->editGrid, x, y);
  return t && t->edit ? t->edit + (size_t)EditIndex(x, y) * 4 : kZero;
}

void BlurPixel(DirectImageData *d, int32_t x, int32_t y, float *p, ImageNeighbourFunc test,
               void *data) {
  static const int32_t kSteps[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  float sum[3] = {p[0] * p[3], p[1] * p[3], p[2] * p[3]}, alpha = p[3];
  int32_t n = 1;
  for (int s = 0; s < 4; s++) {
    int32_t nx = x + kSteps[s][0], ny = y + kSteps[s][1];
    nx = nx < 0 ? 0 : nx >= d->store.width ? d->store.width - 1 : nx;
    ny = ny < 0 ? 0 : ny >= d->store.height ? d->store.height - 1 : ny;
    // A neighbour the test refuses is left out of the count, while one with alpha 0 counts and
    // adds nothing. An alpha of 1 among four clear neighbours falls to 1 / 5 = 0.2.
    if (test && !test(data, nx, ny))
      continue;
    n++;
    const float *q = EditAt(d, nx, ny);
    if (!(q[3] > 0.0f))
      continue;
    for (int k = 0; k < 3; k++)
      sum[k] += q[k] * q[3];
    alpha += q[3];
  }
  for (int k = 0; k < 3; k++)
    p[k] = sum[k] / (float)n;
  p[3] = alpha / (float)n;
}

}  // namespace

// Changes pending edit colours only; the image stays as it is until a merge. It needs the weights,
// so it has to come before ImageDrawMerge, which frees them.
void ImageDrawBlurEdit(Image instance, ImageNeighbourFunc test, void *data) {
  DirectImageData *d = Editable(instance);
  if (!d)
    return;
  EditGrid *g = d->editGrid;
  for (int pass = 0; pass < 2; pass++)
    for (int32_t r = 0; r < g->rows; r++)
      for (int32_t c = 0; c < g->columns; c++) {
        EditTile *t = g->tiles[r * g->columns + c];
        if (!t || !t->edited || !t->weight || !t->edit)
          continue;
        int32_t x0, y0, x1, y1;
        TileSpan(d, c, r, &x0, &y0, &x1, &y1);
        for (int32_t y = y0; y < y1; y++)
          for (int32_t x = x0; x < x1; x++) {
            int32_t i = EditIndex(x, y);
            float *p = t->edit + (size_t)i * 4;
            // Clear pixels are skipped, so the edit fades at its rim but does not spread past it.
            // Updates are in place, so pixels later in this order read values already averaged in
            // the same pass.
            if (t->weight[i] > 0.0f && p[3] > 0.0f)
              BlurPixel(d, x, y, p, test, data);
          }
      }
}
